#pragma once

#include <optional>

#include "core/common/runtime/bytes.h"

/// The header of an RTP datagram (RFC 3550). Usable from any thread.

namespace vemo {

constexpr std::size_t rtp_fixed_header_size = 12;
constexpr std::uint8_t rtp_version = 2;
constexpr std::uint8_t rtp_payload_type_ts = 33;
constexpr std::uint8_t rtp_payload_type_fec = 96;

struct rtp_header {
    std::uint8_t version = 0;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

/// The fixed part of the header; all zero for a datagram that is too short to have one.
inline rtp_header rtp_header_parse(byte_view datagram)
{
    if (datagram.size() < rtp_fixed_header_size) return {};
    return {.version = static_cast<std::uint8_t>(datagram[0] >> 6),
            .payload_type = static_cast<std::uint8_t>(datagram[1] & 0x7F),
            .sequence = load_be<std::uint16_t>(&datagram[2]),
            .timestamp = load_be<std::uint32_t>(&datagram[4]),
            .ssrc = load_be<std::uint32_t>(&datagram[8])};
}

/// The length of the header with its CSRC list and extension; nothing when that is more than the datagram
/// has.
inline std::optional<std::size_t> rtp_header_length(byte_view datagram)
{
    constexpr std::size_t word = 4;
    if (datagram.empty()) return std::nullopt;

    std::size_t length = rtp_fixed_header_size + word * (datagram[0] & 0x0F);
    if (const bool has_extension = datagram[0] & 0x10; has_extension) {
        if (length + word > datagram.size()) return std::nullopt;
        length += word + word * load_be<std::uint16_t>(&datagram[length + 2]);
    }
    if (length > datagram.size()) return std::nullopt;
    return length;
}

/// How far sequence number `to` lies after `from`; negative when it lies before. Both may have wrapped.
constexpr int rtp_sequence_distance(std::uint16_t from, std::uint16_t to)
{
    return static_cast<std::int16_t>(to - from);
}

/// Whether a 90 kHz time stamp lies before the previous one, or more than a minute after it.
constexpr bool rtp_timestamp_jumped(std::uint32_t previous, std::uint32_t timestamp)
{
    return timestamp - previous > 60 * 90'000;
}

}  // namespace vemo
