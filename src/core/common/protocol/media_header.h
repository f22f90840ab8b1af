#pragma once

#include "core/common/protocol/packet_type.h"

namespace vemo {

/// The 12 bytes in front of every live media payload. Fields are little-endian.
///
///     byte 0      FEC block, bits 0-7
///     byte 1      packet type; top bit: FEC block, bit 8
///     bytes 2-3   sequence number, bits 0-15
///     bytes 4-7   timestamp, 31 bits; top bit: FEC block, bit 9
///     bytes 8-11  stream id
///
/// With a short stream id only bytes 8-9 hold it. Byte 10 then has the sink's flow id in bits 0-2 and bits
/// 16-19 of the sequence number in bits 3-6, and byte 11 is spare.
struct media_header {
    static constexpr std::uint32_t timestamp_mask = 0x7FFF'FFFF;

    packet_type type = packet_type::data;
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;  ///< In 90 kHz ticks.
    std::uint32_t stream_id = 0;
    std::uint16_t fec_block = 0;
    std::uint8_t flow_id = 0;  ///< Only a header with a short stream id carries it.

    /// Writes all 12 bytes.
    constexpr void write(std::uint8_t* header) const
    {
        header[1] = static_cast<std::uint8_t>(type);
        store_16(header + 2, sequence);
        header[7] = 0;
        store_16(header + 10, (sequence >> 16 & 0x0F) << 3 | (flow_id & 0x07));
        set_timestamp(header, timestamp);
        set_stream_id(header, stream_id);
        set_fec_block(header, fec_block);
    }

    // Single fields of a header that is already written. Each leaves the other fields as they are.

    static constexpr std::uint32_t sequence_16(const std::uint8_t* header)
    {
        return header[2] | std::uint32_t{header[3]} << 8;
    }

    /// Only a header with a short stream id carries the upper four bits.
    static constexpr std::uint32_t sequence_20(const std::uint8_t* header)
    {
        return sequence_16(header) | (std::uint32_t{header[10]} >> 3 & 0x0F) << 16;
    }

    static constexpr void set_timestamp(std::uint8_t* header, std::uint32_t ticks)
    {
        store_16(header + 4, ticks);
        store_16(header + 6, (ticks & timestamp_mask) >> 16 | (header[7] & 0x80u) << 8);
    }

    /// Writes as much of the id as the header's type has room for.
    static constexpr void set_stream_id(std::uint8_t* header, std::uint32_t id)
    {
        store_16(header + 8, id);
        if (!has_short_stream_id(packet_type_of(header))) store_16(header + 10, id >> 16);
    }

    static constexpr void set_fec_block(std::uint8_t* header, std::uint16_t block)
    {
        header[0] = static_cast<std::uint8_t>(block);
        header[1] = static_cast<std::uint8_t>((header[1] & 0x7F) | (block >> 8 & 1) << 7);
        header[7] = static_cast<std::uint8_t>((header[7] & 0x7F) | (block >> 9 & 1) << 7);
    }

private:
    static constexpr void store_16(std::uint8_t* at, std::uint32_t value)
    {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
    }
};

}  // namespace vemo
