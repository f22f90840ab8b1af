#include "core/common/security/openssl_aes_encryption.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/scope_exit.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vemo {
namespace {

// Counter mode for AES is built here, on the processor's wide AES instructions where it has them
// (aes_instructions.h) and otherwise on OpenSSL's bare block function. Setting a fresh IV on an OpenSSL
// counter-mode context costs more than encrypting a datagram's worth of counters.
const EVP_CIPHER* cipher_of(aes_cipher_choice choice)
{
    switch (choice) {
    case aes_cipher_choice::aes128: return EVP_aes_128_ecb();
    case aes_cipher_choice::aes192: return EVP_aes_192_ecb();
    case aes_cipher_choice::aes256: return EVP_aes_256_ecb();
    case aes_cipher_choice::chacha20: return EVP_chacha20();
    }
    return nullptr;
}

constexpr std::size_t block_size = 16;
/// The counter blocks that one call of the block function encrypts: a datagram's worth.
constexpr std::size_t blocks_per_round = 96;

}  // namespace

/// Both directions are the same transform and differ only in what they log.
struct openssl_aes_encryption::log_texts {
    const char* method;
    const char* no_context;
    const char* update_failed;
};

openssl_aes_encryption::openssl_aes_encryption(aes_cipher_choice choice, aes_engine engine)
    : m_choice(choice),
      m_use_instructions(engine == aes_engine::fastest && choice != aes_cipher_choice::chacha20 &&
                         have_wide_aes_instructions()),
      m_context(EVP_CIPHER_CTX_new())
{}

bool openssl_aes_encryption::set_key(byte_view key)
{
    const EVP_CIPHER* cipher = cipher_of(m_choice);
    if (!cipher || !m_context || std::cmp_not_equal(key.size(), EVP_CIPHER_get_key_length(cipher)))
        return false;

    if (m_use_instructions) {
        m_key_set = m_round_keys.expand(key);
        return m_key_set;
    }
    m_key_set = EVP_EncryptInit_ex(m_context.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
                (!is_aes() || EVP_CIPHER_CTX_set_padding(m_context.get(), 0) == 1);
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

    if (is_aes()) {
        if (apply_counter_mode(buffer)) return true;
        return fail(texts.update_failed, take_openssl_error());
    }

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

bool openssl_aes_encryption::is_aes() const
{
    return m_choice != aes_cipher_choice::chacha20;
}

// Counter mode: the key stream is the block function of the IV, taken as a 128-bit big-endian number, and of
// each number after it.
bool openssl_aes_encryption::apply_counter_mode(byte_span buffer)
{
    std::uint64_t high = load_be<std::uint64_t>(m_iv.data());
    std::uint64_t low = load_be<std::uint64_t>(m_iv.data() + 8);
    if (m_use_instructions) {
        apply_aes_counter_mode(m_round_keys, high, low, buffer);
        return true;
    }
    // The counters become the key stream where they are, which must not stay behind on the stack. The first
    // round is the longest. explicit_bzero, which the compiler cannot drop, wipes at the speed of memset.
    std::array<std::uint8_t, blocks_per_round * block_size> counters;
    const scope_exit wipe([&, used = std::min(buffer.size(), counters.size())] {
        explicit_bzero(counters.data(), (used + block_size - 1) / block_size * block_size);
    });

    while (!buffer.empty()) {
        const std::size_t size = std::min(buffer.size(), counters.size());
        const std::size_t blocks = (size + block_size - 1) / block_size;
        std::uint8_t high_bytes[8];
        store_be<std::uint64_t>(high_bytes, high);
        for (std::size_t block = 0; block < blocks; ++block) {
            std::memcpy(&counters[block * block_size], high_bytes, sizeof high_bytes);
            store_be<std::uint64_t>(&counters[block * block_size + 8], low);
            if (++low == 0) [[unlikely]]
                store_be<std::uint64_t>(high_bytes, ++high);
        }
        int written = 0;
        const int length = static_cast<int>(blocks * block_size);
        if (EVP_EncryptUpdate(m_context.get(), counters.data(), &written, counters.data(), length) != 1 ||
            written != length)
            return false;
        xor_bytes<block_size>(buffer.data(), counters.data(), size);
        buffer = buffer.subspan(size);
    }
    return true;
}

}  // namespace vemo
