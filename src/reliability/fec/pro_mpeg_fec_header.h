#pragma once

#include <optional>

#include "core/common/runtime/buffer_handle.h"

namespace vemo {

/// The header that follows the RTP header of a row or column FEC packet (SMPTE 2022-1). A plain value.
struct pro_mpeg_fec_header {
    static constexpr std::size_t size = 16;

    std::uint16_t first = 0;  ///< SNBase: the first sequence number that the packet covers.
    std::uint16_t length_recovery = 0;
    std::uint8_t payload_type_recovery = 0;
    std::uint32_t timestamp_recovery = 0;
    bool is_row = false;
    std::uint8_t step = 0;   ///< Offset: from one covered sequence number to the next.
    std::uint8_t count = 0;  ///< NA: how many packets are covered.

    /// The `index`th covered sequence number.
    std::uint16_t covered(int index) const { return static_cast<std::uint16_t>(first + index * step); }
    std::uint16_t last() const { return covered(count - 1); }
};

/// A received FEC packet whose headers have been read. A plain value that shares the buffer.
struct pro_mpeg_fec_packet {
    buffer_handle buffer;
    std::size_t rtp_header_size = 0;
    pro_mpeg_fec_header header;

    /// Nothing for a packet that is shorter than its headers, covers no packets, or is a row with gaps.
    static std::optional<pro_mpeg_fec_packet> parse(buffer_handle buffer);

    /// The XOR of the payloads of the covered packets.
    byte_view payload() const { return buffer.bytes().subspan(rtp_header_size + pro_mpeg_fec_header::size); }
};

}  // namespace vemo
