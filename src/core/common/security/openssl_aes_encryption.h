#pragma once

#include "core/common/runtime/bytes.h"
#include "core/common/security/aes_instructions.h"
#include "core/common/security/openssl_handles.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vemo {

/// The AES ciphers run in counter mode. The keys are 16, 24, 32 and 32 bytes long.
enum class aes_cipher_choice { aes128 = 0, aes192 = 1, aes256 = 2, chacha20 = 3 };

/// What runs the AES block function: the processor's wide AES instructions where it has them, else
/// OpenSSL's. The key stream is the same.
enum class aes_engine { fastest, openssl };

/// Encrypts and decrypts buffers in place with a stream cipher. Set the key once, then a fresh IV
/// before each buffer: every call starts the key stream at the IV that was set last.
/// It has no lock. An owner that reaches it from several threads serialises `set_iv` and the
/// transform together.
class openssl_aes_encryption {
public:
    static constexpr std::size_t iv_size = 16;

    /// With an unknown choice the object refuses every key.
    explicit openssl_aes_encryption(aes_cipher_choice choice, aes_engine engine = aes_engine::fastest);

    /// Both refuse a wrong length and then keep the previous value.
    bool set_key(byte_view key);
    bool set_iv(byte_view iv);

    /// After a failure the buffer may still hold plaintext, so the caller must drop it.
    /// An empty buffer succeeds.
    [[nodiscard]] bool encrypt(byte_span buffer);
    [[nodiscard]] bool decrypt(byte_span buffer);

private:
    struct log_texts;
    bool transform(byte_span buffer, const log_texts& texts);
    bool is_aes() const;
    bool apply_counter_mode(byte_span buffer);

    aes_cipher_choice m_choice;
    bool m_use_instructions;  // With the AES ciphers, set_key fills m_round_keys and not m_context.
    openssl_ptr<EVP_CIPHER_CTX> m_context;  // Holds the key schedule from one buffer to the next.
    aes_round_keys m_round_keys;
    std::array<std::uint8_t, iv_size> m_iv{};
    bool m_key_set = false;
    bool m_iv_set = false;
};

}  // namespace vemo
