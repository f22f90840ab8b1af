/*
 * Changes a packet's encryption from the source key to the stream key, or adds or removes it when
 * only one side is encrypted. The nonce lies between source header and payload, so recrypt() opens
 * or closes that gap as needed. Which steps run depends on the packet's encrypted bit and on the
 * keys installed beforehand. Each call changes the packet nonce and the ciphers' IVs, so calls
 * must not overlap.
 */
#include "sinks/base/payload_recrypter.h"

#include "core/common/protocol/packet_type.h"
#include "core/common/protocol/source_header.h"
#include "core/common/security/openssl_aes_encryption.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace vemo {

namespace {

using cipher_ptr = std::unique_ptr<openssl_aes_encryption>;

// The slot is replaced only once the new cipher has accepted the key, so a key of wrong length
// leaves the former one in use.
bool install_key(cipher_ptr& slot, byte_view key)
{
    cipher_ptr cipher;
    switch (key.size()) {
    case 16: cipher = std::make_unique<openssl_aes_encryption>(aes_cipher_choice::aes128); break;
    case 24: cipher = std::make_unique<openssl_aes_encryption>(aes_cipher_choice::aes192); break;
    case 32: cipher = std::make_unique<openssl_aes_encryption>(aes_cipher_choice::aes256); break;
    default: return false;
    }
    if (!cipher->set_key(key)) return false;
    slot = std::move(cipher);
    return true;
}

/// The IV is the nonce, padded to eight bytes, twice.
bool set_nonce(openssl_aes_encryption& cipher, const std::uint8_t* nonce)
{
    std::array<std::uint8_t, openssl_aes_encryption::iv_size> iv{};
    std::copy_n(nonce, nonce_size, iv.begin());
    std::copy_n(nonce, nonce_size, iv.begin() + iv.size() / 2);
    return cipher.set_iv(iv);
}

/// A copy with room for the media header in front and for a nonce behind.
buffer_handle roomy_copy(const buffer_handle& packet)
{
    auto copy = buffer_handle::allocate(packet_header_size + packet.size() + nonce_size);
    copy.set_offset(packet_header_size);
    copy.set_size(packet.size());
    std::ranges::copy(packet.bytes(), copy.data());
    return copy;
}

// The ranges overlap, hence memmove. Moving from 1 to 4 in a 100-byte packet keeps 99 payload
// bytes and makes the size 103; the buffer must have that room.
void move_payload(buffer_handle& packet, std::size_t from, std::size_t to)
{
    const std::size_t payload_size = packet.size() - from;
    std::memmove(packet.data() + to, packet.data() + from, payload_size);
    packet.set_size(to + payload_size);
}

}  // namespace

payload_recrypter::payload_recrypter()
{
    // Should the generator fail, counting from 0 is still safe: the stream key is new in every session.
    RAND_bytes(reinterpret_cast<unsigned char*>(&m_packet_nonce), sizeof m_packet_nonce);
}

payload_recrypter::~payload_recrypter() = default;

bool payload_recrypter::set_source_key(byte_view key)
{
    return install_key(m_source_cipher, key);
}

bool payload_recrypter::set_stream_key(byte_view key)
{
    return install_key(m_stream_cipher, key);
}

void payload_recrypter::clear_stream_key()
{
    m_stream_cipher.reset();
}

buffer_handle payload_recrypter::recrypt(const buffer_handle& packet, bool in_place)
{
    const auto header = source_header::of(packet.bytes());
    if (!header || (header->encrypted() && !m_source_cipher)) return {};
    // With nothing to decrypt or encrypt, the caller gets the same buffer back, not a copy.
    if (!header->encrypted() && !m_stream_cipher) return packet;

    // An encrypted packet already contains a nonce and cannot grow; a clear one gets longer by
    // nonce_size.
    const bool has_room = header->encrypted() || packet.size() + nonce_size <= packet.room();
    buffer_handle result = in_place && has_room ? packet : roomy_copy(packet);
    // In a clear packet this still points at payload until move_payload() has shifted it.
    std::uint8_t* const nonce = result.data() + header->length;
    const std::size_t behind_nonce = header->length + nonce_size;

    if (!header->encrypted())
        move_payload(result, header->length, behind_nonce);
    else if (!set_nonce(*m_source_cipher, nonce) ||
             !m_source_cipher->decrypt(result.bytes().subspan(behind_nonce)))
        return {};

    if (!m_stream_cipher) {
        move_payload(result, behind_nonce, header->length);
        result.data()[0] &= static_cast<std::uint8_t>(~source_header::encrypted_bit);
        return result;
    }

    // Stepped before use, so that consecutive packets get different IVs, and masked to the width
    // that is sent.
    m_packet_nonce = (m_packet_nonce + payload_nonce_step) & nonce_mask;
    // Lowest byte first: 0x010203 starts with 03, 02, 01.
    for (std::size_t i = 0; i < nonce_size; ++i)
        nonce[i] = static_cast<std::uint8_t>(m_packet_nonce >> 8 * i);
    result.data()[0] |= source_header::encrypted_bit;
    const bool encrypted =
        set_nonce(*m_stream_cipher, nonce) && m_stream_cipher->encrypt(result.bytes().subspan(behind_nonce));
    // A failure gives an empty handle, so a half-processed payload is not passed on.
    return encrypted ? result : buffer_handle{};
}

}  // namespace vemo
