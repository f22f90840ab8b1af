#pragma once

#include "core/common/protocol/packet_type.h"

namespace vemo {

/// The 12 bytes in front of every piece of an uploaded file. It is the live media header with a 32-bit
/// sequence number in the bits that FEC has there. Fields are little-endian.
///
///     byte 0      sequence number, bits 16-23
///     byte 1      packet type; top bit: sequence number, bit 24
///     bytes 2-3   sequence number, bits 0-15
///     bytes 4-7   timestamp, 31 bits; top bit: sequence number, bit 25
///     bytes 8-10  stream id, bits 0-23
///     byte 11     stream id, bits 24-31, if any is set; else sequence number, bits 26-31, in its low six
///     bits
struct progressive_packet_format {
    static void write_header(uint8_t* header, uint32_t sequence, uint32_t timestamp, uint32_t stream_id,
                             packet_type type = packet_type::upload_data);

    static void set_stream_id(uint8_t* header, uint32_t stream_id);

    /// `stream_id` is the one that the header was written with.
    static uint32_t sequence_of(const uint8_t* header, uint32_t stream_id);
};

}  // namespace vemo
