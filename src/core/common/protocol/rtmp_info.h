#pragma once

#include "core/common/protocol/record.h"

#include <array>
#include <string>

namespace vemo {

/// Asks the server to forward a stream over RTMP. It is a trailer of the connect request or of
/// V2_ADD_MULTIPLEXED_STREAM. The library only carries these values from the host to the server, so they are
/// named by their place in the host's record.
struct rtmp_info {
    std::array<std::string, 4> texts{};
    std::string text5{};
    bool enabled = false;
    std::uint32_t number1 = 0;
    std::uint32_t number2 = 1000;  ///< Sent twice: saturated to one byte for older servers, and whole.
    std::uint8_t byte1 = 5;

    // The numeric block.
    std::array<std::uint16_t, 2> block_shorts{};
    std::array<std::uint32_t, 4> block_words{};
    std::array<std::uint8_t, 2> block_bytes{};
    std::uint16_t block_last = 0;  ///< Sent twice: its low byte for older servers, and whole.

    bool encode(byte_writer& out) const;
};

}  // namespace vemo
