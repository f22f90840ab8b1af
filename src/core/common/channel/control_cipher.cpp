#include "core/common/channel/control_cipher.h"

#include "core/common/protocol/control_packet.h"
#include "core/common/protocol/wire_constants.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/openssl_aes_encryption.h"

#include <atomic>
#include <cstring>
#include <optional>

namespace vemo {
namespace {

/// Where the cipher starts: at the check field, behind the header and the nonce.
constexpr std::size_t encrypted_offset = packet_header_size + nonce_size;

/// The bytes by which encryption lengthens a packet.
constexpr std::size_t encryption_overhead = nonce_size + sizeof(control_check_field);

/// Shared by all channels, so that two of them never use one nonce even if they are given one key.
constinit std::atomic<std::uint64_t> control_nonce_counter{0};

std::optional<aes_cipher_choice> cipher_for(byte_view key)
{
    switch (key.size()) {
    case 16: return aes_cipher_choice::aes128;
    case 24: return aes_cipher_choice::aes192;
    case 32: return aes_cipher_choice::aes256;
    default: return std::nullopt;
    }
}

/// The IV of an encrypted packet: its nonce, widened to eight bytes, twice.
std::array<std::uint8_t, openssl_aes_encryption::iv_size> iv_of(byte_view packet)
{
    std::array<std::uint8_t, openssl_aes_encryption::iv_size> iv{};
    const byte_view nonce = packet.subspan(packet_header_size, nonce_size);
    std::ranges::copy(nonce, iv.begin());
    std::ranges::copy(nonce, iv.begin() + iv.size() / 2);
    return iv;
}

/// The layout of an encrypted packet, with a fresh nonce but still in the clear.
buffer_handle frame_for_encryption(const buffer_handle& packet)
{
    std::array<std::uint8_t, sizeof(std::uint64_t)> nonce{};
    store_le(nonce.data(), control_nonce_counter++);

    buffer_handle framed = buffer_handle::allocate(packet.size() + encryption_overhead);
    byte_writer out(framed.space());
    out.write_bytes(packet.bytes().first(packet_header_size));
    out.write_bytes(byte_view(nonce).first(nonce_size));
    out.write(control_check_field);
    out.write_bytes(message_of(packet));
    framed.set_size(out.size());
    set_packet_type(framed.data(), packet_type::control_encrypted);
    return framed;
}

}  // namespace

control_cipher::control_cipher() = default;
control_cipher::~control_cipher() = default;

void control_cipher::set_key(byte_view key)
{
    std::unique_ptr<openssl_aes_encryption> cipher;
    if (!key.empty()) {
        const auto choice = cipher_for(key);
        if (!choice) return;
        // Should the cipher refuse its key it fails every packet, which is better than sending them in the
        // clear.
        cipher = std::make_unique<openssl_aes_encryption>(*choice);
        cipher->set_key(key);
    }
    std::lock_guard lock(m_mutex);
    m_cipher.swap(cipher);
}

buffer_handle control_cipher::seal(const buffer_handle& packet)
{
    std::lock_guard lock(m_mutex);
    if (!m_cipher) return packet;

    buffer_handle sealed = frame_for_encryption(packet);
    const byte_span bytes = sealed.bytes();
    if (!m_cipher->set_iv(iv_of(bytes)) || !m_cipher->encrypt(bytes.subspan(encrypted_offset))) return {};
    return sealed;
}

buffer_handle control_cipher::open(buffer_handle packet)
{
    const byte_span bytes = packet.bytes();
    if (bytes.size() < packet_header_size + encryption_overhead) {
        VEMO_LOG(warning, general)
            << "sendrecv_logic::handleReceive - insufficient size of encrypted packet. size=" << bytes.size();
        return {};
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_cipher || !m_cipher->set_iv(iv_of(bytes)) ||
            !m_cipher->decrypt(bytes.subspan(encrypted_offset)))
            return {};
    }
    if (load_le<std::uint16_t>(&bytes[encrypted_offset]) != control_check_field) {
        VEMO_LOG(warning, general) << "sendrecv_logic::handleReceive - crypto magic error";
        return {};
    }
    std::memmove(bytes.data() + encryption_overhead, bytes.data(), packet_header_size);
    packet.set_offset(packet.offset() + static_cast<std::int32_t>(encryption_overhead));
    return packet;
}

}  // namespace vemo
