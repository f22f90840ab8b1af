#pragma once

#include "core/common/protocol/record.h"

#include <array>

namespace vemo {

/// The description of one stream, copied between its owner, its source and its sinks. `params` and
/// `transport` follow the connect request on the wire; fields without a comment mean something only to the
/// server.
struct stream_info {
    struct stream_params {
        std::array<bool, 4> flags = {false, false, false, true};  ///< A live stream sets the first.
        std::uint16_t stream_count = 0;  ///< Not sent; above 1 it selects V2_PUSH_SOURCE_MULTI_STREAM.
        std::uint64_t max_bitrate = 0;   ///< Bits per second.
        std::uint32_t packet_size = 0;   ///< Bytes of media in a full packet.
        std::uint8_t packet_mode = 0;    ///< 2 for a transport stream.
        byte_list list_a{};
        byte_list list_b{};
        std::uint32_t packet_rate = 0;  ///< The most packets per second.

        /// The rate is always sent cut to 16 bits; `with_full_rate` repeats it whole at the end of the block.
        bool encode(byte_writer& out, bool with_full_rate = true) const;
    };

    struct transport_params {
        static constexpr std::uint16_t fast_connect = 8;

        std::uint16_t options = 0;  ///< `fast_connect` or 0.
        std::array<bool, 2> flags{};
        std::uint32_t value_a = 0;
        std::uint64_t value_b = 0;

        bool encode(byte_writer& out) const;
    };

    /// Where a sink's start filter let the stream begin. Not sent.
    struct start_position {
        bool has_sequence = false;
        std::uint32_t sequence = 0xffffffff;
        bool has_pts = false;
        std::uint64_t pts = 0;
    };

    /// Who made the stream, as the transport-stream source signs it. Not sent.
    struct origin_info {
        std::uint32_t kind = 0;
        std::uint32_t protocol_level = 0;
        std::uint16_t build = 0;
    };

    stream_params params{};
    std::uint32_t mode = 2;  ///< Not sent.
    transport_params transport{};
    start_position start{};
    origin_info origin{};

    /// Writes the connect trailer: the stream parameters, then the transport block.
    bool encode(byte_writer& out) const;
};

}  // namespace vemo
