#pragma once

// What can be told about a DTLS record from its header, without a session.

#include "core/common/runtime/bytes.h"

#include <cstddef>
#include <cstdint>

namespace vemo {

/// Content type, version (2 bytes), epoch (2), sequence number (6) and length (2).
constexpr std::size_t dtls_record_header_size = 13;

namespace dtls_content_type {
constexpr std::uint8_t change_cipher_spec = 20;
constexpr std::uint8_t handshake = 22;
constexpr std::uint8_t application_data = 23;
}  // namespace dtls_content_type

constexpr bool is_dtls_packet(byte_view datagram)
{
    return !datagram.empty() && datagram[0] >= dtls_content_type::change_cipher_spec &&
           datagram[0] <= dtls_content_type::application_data;
}

constexpr bool is_dtls_handshake_packet(byte_view datagram)
{
    return !datagram.empty() && datagram[0] == dtls_content_type::handshake;
}

constexpr bool is_dtls_application_packet(byte_view datagram)
{
    return !datagram.empty() && datagram[0] == dtls_content_type::application_data;
}

/// How many bytes of `records` make the next datagram: as many whole records as fit into `mtu`, and
/// at least one. A peer discards a record that is cut across two datagrams.
std::size_t dtls_datagram_size(byte_view records, std::size_t mtu);

}  // namespace vemo
