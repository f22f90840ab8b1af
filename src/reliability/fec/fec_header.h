#pragma once

#include "core/common/protocol/packet_type.h"
#include "core/common/runtime/bytes.h"

namespace vemo {

/// The 12 bytes in front of every FEC packet. Fields are little-endian.
///
///     byte 0      block number, bits 0-7
///     byte 1      type letter; top bit: block number, bit 8
///     bytes 2-3   sequence number of the block's first media packet
///     bytes 4-5   sequence number of its last
///     bytes 6-7   bit 0: block number, bit 9; bits 1-8: index; bits 9-15: count
///     bytes 8-11  zero, until the sender puts its stream id there
///
/// The coded symbol follows. For each media packet the code takes in its length as two bytes and then the
/// packet itself, header included, padded with zeros to the longest of the block.
struct fec_header {
    char type = 'T';
    uint16_t block = 0;
    uint32_t first_sequence = 0;
    uint32_t last_sequence = 0;
    uint8_t index = 0;  ///< Among the block's FEC packets; the position in the code is k + index.
    uint8_t count = 0;  ///< The block's FEC packets, n - k.

    void write(uint8_t* header) const
    {
        header[0] = static_cast<uint8_t>(block);
        header[1] = static_cast<uint8_t>((type & packet_type_mask) | (block >> 8 & 1) << 7);
        store_le(header + 2, static_cast<uint16_t>(first_sequence));
        store_le(header + 4, static_cast<uint16_t>(last_sequence));
        store_le(header + 6, static_cast<uint16_t>(count << 9 | index << 1 | (block >> 9 & 1)));
        store_le(header + 8, uint32_t{0});
    }

    static uint16_t get_block(const uint8_t* header)
    {
        return static_cast<uint16_t>(header[0] | (header[1] >> 7) << 8 | (header[6] & 1) << 9);
    }
};

}  // namespace vemo
