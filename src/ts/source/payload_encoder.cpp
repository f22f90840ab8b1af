/*
 * Compresses and encrypts payloads in place of the originals and puts a short header in front. For
 * each payload, compress comes first and its answer goes to seal, which encrypts, then writes
 * flags, tag and nonce into the space before the data. The caller must therefore leave at least
 * header_size() bytes there.
 */
#include "ts/source/payload_encoder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "core/common/protocol/packet_type.h"
#include "core/common/protocol/source_header.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/openssl_aes_encryption.h"

namespace vemo {
namespace {

constexpr int tag_mask = 7;
constexpr int tag_shift = 3;

std::optional<aes_cipher_choice> cipher_named(std::string_view name)
{
    if (name == "aes128") return aes_cipher_choice::aes128;
    if (name == "aes192") return aes_cipher_choice::aes192;
    if (name == "aes256") return aes_cipher_choice::aes256;
    if (name == "chacha20") return aes_cipher_choice::chacha20;
    return std::nullopt;
}

/// Streams that share a key must not share nonces, so each starts at a random one.
std::optional<std::uint64_t> random_nonce()
{
    // Zeroed first, so that any bytes beyond nonce_size are defined when all eight are loaded.
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
    if (RAND_bytes(bytes.data(), nonce_size) != 1) return std::nullopt;
    return load_le<std::uint64_t>(bytes.data());
}

}  // namespace

payload_encoder::payload_encoder(options settings) : m_options(settings) {}

payload_encoder::~payload_encoder() = default;

void payload_encoder::set_compression(bool on, bool short_runs)
{
    // Switching off also frees the work buffer. Switching on again while on keeps the present
    // compressor.
    if (!on) {
        m_compressor.reset();
        m_work_buffer.reset();
    } else if (!m_compressor) {
        m_compressor.emplace(short_runs);
    }
}

bool payload_encoder::set_encryption(byte_view key, std::string_view cipher)
{
    // An empty key changes nothing and counts as success.
    if (key.empty()) return true;
    const auto choice = cipher_named(cipher);
    if (!choice) return false;

    // Drawn before the cipher is replaced, so a failure here leaves the earlier cipher and nonce
    // in use.
    const auto nonce = random_nonce();
    if (!nonce) {
        VEMO_LOG(error, general) << "ts_udp_source_2::set_encryption - no random bytes for the nonce";
        return false;
    }
    m_nonce = *nonce;

    m_cipher = std::make_unique<openssl_aes_encryption>(*choice);
    if (m_cipher->set_key(key)) return true;
    // A refused key leaves no cipher at all, so header_size() shrinks and seal sets no encrypted
    // bit; the caller has to act on the false answer.
    m_cipher.reset();
    VEMO_LOG(error, general)
        << "ts_udp_source_2::set_encryption - failed to set encryption key - bad key length "
        << "for cipher type. key_length(bits)=" << key.size() * 8 << " cipher=" << cipher;
    return false;
}

std::uint32_t payload_encoder::header_size() const
{
    // The size changes with the cipher, so room measured before set_encryption may no longer fit.
    return 1u + (m_options.extension_byte ? 1u : 0u) + (m_cipher ? std::uint32_t{nonce_size} : 0u);
}

std::uint32_t payload_encoder::overhead() const
{
    return std::uint32_t{packet_header_size} + header_size();
}

bool payload_encoder::compress(buffer_handle& payload)
{
    if (!m_compressor) return false;
    // After a swap the work buffer is the caller's former payload, which may be too small; hence
    // the capacity check on every call.
    if (!m_work_buffer || m_work_buffer.capacity() < ts_compressor::buffer_size)
        m_work_buffer = buffer_handle::allocate(ts_compressor::buffer_size);
    if (!m_compressor->compress_buffer_to(payload, m_work_buffer)) return false;

    m_work_buffer.copy_marks_from(payload);
    std::swap(payload, m_work_buffer);
    return true;
}

bool payload_encoder::seal(buffer_handle& payload, bool compressed, std::int32_t tag)
{
    // Encrypted before the offset moves back, so the header stays readable and the nonce in it can
    // be used for decryption.
    if (m_cipher && !encrypt(payload.bytes())) return false;

    payload.set_offset(payload.offset() - static_cast<std::int32_t>(header_size()));
    std::uint8_t* header = payload.data();
    *header++ = source_header::sync_kind_0 | (m_options.extension_byte ? 1 : 0) |
                (compressed ? source_header::compressed_bit : 0) |
                (m_cipher ? source_header::encrypted_bit : 0);
    // Only the low three bits of the tag are kept, in bits 3 to 5: tags 5 and 13 both give 40.
    if (m_options.extension_byte)
        *header++ = static_cast<std::uint8_t>(m_options.tagged ? (tag & tag_mask) << tag_shift : 0);
    // Writes the nonce that encrypt has just used, lowest byte first.
    if (m_cipher) {
        for (std::size_t i = 0; i < nonce_size; ++i)
            header[i] = static_cast<std::uint8_t>(m_nonce >> (8 * i));
    }
    return true;
}

bool payload_encoder::encrypt(byte_span payload)
{
    // Stepped before each use, so consecutive payloads do not share a nonce. It stays in m_nonce
    // for seal to copy.
    m_nonce = (m_nonce + payload_nonce_step) & nonce_mask;

    std::array<std::uint8_t, openssl_aes_encryption::iv_size> iv;
    // The IV is the nonce written twice, one copy after the other.
    store_le(iv.data(), m_nonce);
    store_le(iv.data() + sizeof m_nonce, m_nonce);
    return m_cipher->set_iv(iv) && m_cipher->encrypt(payload);
}

}  // namespace vemo
