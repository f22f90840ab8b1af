#pragma once

// Owning pointers to OpenSSL objects. Only OpenSSL's forward declarations are included, so a header
// that holds one of these stays cheap to compile.

#include <openssl/types.h>

#include <memory>
#include <string>

namespace vemo {

struct openssl_deleter {
    void operator()(BIGNUM* number) const;  // Wipes the number, which may be a secret.
    void operator()(BIO* bio) const;
    void operator()(BN_CTX* context) const;
    void operator()(EVP_CIPHER_CTX* context) const;
    void operator()(EVP_MD_CTX* context) const;
    void operator()(SSL* session) const;
    void operator()(SSL_CTX* context) const;
    void operator()(X509* certificate) const;
    void operator()(X509_STORE* store) const;
};

template <typename T>
using openssl_ptr = std::unique_ptr<T, openssl_deleter>;

/// OpenSSL's text for one of its error codes; empty for 0.
std::string openssl_error_text(unsigned long code);

/// The text of the oldest error that this thread has queued, or an empty text. Empties the queue,
/// because the thread may be the host's and a stale error would confuse its own use of OpenSSL.
std::string take_openssl_error();

}  // namespace vemo
