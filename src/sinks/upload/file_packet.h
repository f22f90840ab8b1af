#pragma once

// A packet of an upload: the media header, a 16-bit little-endian file word, and a piece of the file.

#include "core/common/protocol/packet_type.h"
#include "core/common/runtime/bytes.h"

namespace vemo::file_packet {

constexpr std::uint32_t buffer_size = 1500;
constexpr std::uint32_t data_offset = packet_header_size + sizeof(std::uint16_t);
constexpr std::uint32_t max_payload_size = buffer_size - data_offset;

/// Starts a file word, with flow id 0. `last` says that the file ends in this packet or before it.
inline void write_word(std::uint8_t* word, bool last)
{
    constexpr std::uint16_t file_data = 4;
    constexpr std::uint16_t last_bit = 1 << 8;
    store_le(word, static_cast<std::uint16_t>(last ? file_data | last_bit : file_data));
}

/// Puts the limiter's flow id into bits 11 to 13 of a file word.
inline void set_flow(std::uint8_t* word, std::uint8_t flow)
{
    constexpr int shift = 11 - 8;
    constexpr int mask = 7 << shift;
    word[1] = static_cast<std::uint8_t>((word[1] & ~mask) | (flow << shift & mask));
}

}  // namespace vemo::file_packet
