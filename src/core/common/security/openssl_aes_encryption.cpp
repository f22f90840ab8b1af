#include "core/common/security/openssl_aes_encryption.h"

#include "core/common/runtime/logger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

namespace vemo {
namespace {

const EVP_CIPHER* cipher_of(aes_cipher_choice choice)
{
    switch (choice) {
    case aes_cipher_choice::aes128: return EVP_aes_128_ctr();
    case aes_cipher_choice::aes192: return EVP_aes_192_ctr();
    case aes_cipher_choice::aes256: return EVP_aes_256_ctr();
    case aes_cipher_choice::chacha20: return EVP_chacha20();
    }
    return nullptr;
}

}  // namespace

/// Both directions are the same transform and differ only in what they log.
struct openssl_aes_encryption::log_texts {
    const char* method;
    const char* no_context;
    const char* update_failed;
};

openssl_aes_encryption::openssl_aes_encryption(aes_cipher_choice choice)
    : m_choice(choice), m_context(EVP_CIPHER_CTX_new())
{}

bool openssl_aes_encryption::set_key(byte_view key)
{
    const EVP_CIPHER* cipher = cipher_of(m_choice);
    if (!cipher || !m_context || std::cmp_not_equal(key.size(), EVP_CIPHER_get_key_length(cipher)))
        return false;

    m_key_set = EVP_EncryptInit_ex(m_context.get(), cipher, nullptr, key.data(), nullptr) == 1;
    if (!m_key_set) {
        const std::string reason = take_openssl_error();
        VEMO_LOG(error, general) << "openssl_aes_encryption::set_key - failed to setup context. " << reason;
    }
    return m_key_set;
}

bool openssl_aes_encryption::set_iv(byte_view iv)
{
    if (iv.size() != iv_size) return false;
    std::ranges::copy(iv, m_iv.begin());
    m_iv_set = true;
    return true;
}

bool openssl_aes_encryption::encrypt(byte_span buffer)
{
    static constexpr log_texts texts{.method = "openssl_aes_encryption::encrypt_evp",
                                     .no_context = " - encrypt after destruction",
                                     .update_failed = " - "};
    return transform(buffer, texts);
}

bool openssl_aes_encryption::decrypt(byte_span buffer)
{
    static constexpr log_texts texts{.method = "openssl_aes_encryption::decrypt_evp",
                                     .no_context = " - decrypt after destruction",
                                     .update_failed = " update failed - "};
    return transform(buffer, texts);
}

bool openssl_aes_encryption::transform(byte_span buffer, const log_texts& texts)
{
    const auto fail = [&](const char* what, const std::string& reason = {}) {
        VEMO_LOG(error, general) << texts.method << what << reason;
        return false;
    };

    if (buffer.empty()) return true;
    if (!m_context) return fail(texts.no_context);
    if (!m_key_set || !m_iv_set) return fail(" - key or IV were not set");
    if (!buffer.data()) return fail(" - empty data");

    // Passing only the IV keeps the key schedule and drops what was left of the last key-stream block.
    if (EVP_EncryptInit_ex(m_context.get(), nullptr, nullptr, nullptr, m_iv.data()) != 1)
        return fail(" - failed to setup context. ", take_openssl_error());

    const int size = static_cast<int>(buffer.size());
    int written = 0;
    if (EVP_EncryptUpdate(m_context.get(), buffer.data(), &written, buffer.data(), size) != 1)
        return fail(texts.update_failed, take_openssl_error());

    int rest = 0;
    if (written < size && EVP_EncryptFinal_ex(m_context.get(), buffer.data() + written, &rest) != 1)
        return fail(" final failed - ", take_openssl_error());

    if (std::cmp_equal(written + rest, buffer.size())) return true;
    VEMO_LOG(error, general) << texts.method << " sizes mismatch. written=" << written << " final=" << rest
                             << " size=" << buffer.size();
    return false;
}

}  // namespace vemo
