#include "core/common/security/openssl_handles.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

namespace vemo {
namespace {

/// OpenSSL would free its global state when the process exits, under the feet of streams that still run.
/// Only the first call into it can forbid that, so this one is made as soon as the library is loaded. It
/// reads no configuration and loads no provider: those remain the host's to choose.
[[gnu::constructor]] void keep_openssl_usable_during_exit()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

// clang-format off
void openssl_deleter::operator()(BIGNUM* number) const { BN_clear_free(number); }
void openssl_deleter::operator()(BIO* bio) const { BIO_free(bio); }
void openssl_deleter::operator()(BN_CTX* context) const { BN_CTX_free(context); }
void openssl_deleter::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
void openssl_deleter::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
void openssl_deleter::operator()(SSL* session) const { SSL_free(session); }
void openssl_deleter::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void openssl_deleter::operator()(X509* certificate) const { X509_free(certificate); }
void openssl_deleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }
// clang-format on

std::string openssl_error_text(unsigned long code)
{
    if (code == 0) return {};
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

std::string take_openssl_error()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return openssl_error_text(code);
}

}  // namespace vemo
