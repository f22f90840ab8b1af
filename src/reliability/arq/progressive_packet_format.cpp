/*
 * Spreads a 32-bit sequence number over the free bits of the header and gathers it again. Writer
 * and reader must use the same stream id, since its top byte decides what byte 11 holds.
 */
#include "reliability/arq/progressive_packet_format.h"

#include "core/common/runtime/bytes.h"

namespace vemo {

void progressive_packet_format::write_header(uint8_t* header, uint32_t sequence, uint32_t timestamp,
                                             uint32_t stream_id, packet_type type)
{
    header[0] = static_cast<uint8_t>(sequence >> 16);
    header[1] = static_cast<uint8_t>(static_cast<uint8_t>(type) | (sequence >> 24 & 1) << 7);
    store_le(header + 2, static_cast<uint16_t>(sequence));
    store_le(header + 4, (timestamp & 0x7FFF'FFFF) | (sequence >> 25 & 1) << 31);
    // Must precede set_stream_id, which overwrites these bits when the id has a top byte.
    header[11] = static_cast<uint8_t>((header[11] & 0xC0) | sequence >> 26);
    set_stream_id(header, stream_id);
}

void progressive_packet_format::set_stream_id(uint8_t* header, uint32_t stream_id)
{
    store_le(header + 8, static_cast<uint16_t>(stream_id));
    header[10] = static_cast<uint8_t>(stream_id >> 16);
    if (stream_id >> 24 != 0) header[11] = static_cast<uint8_t>(stream_id >> 24);
}

uint32_t progressive_packet_format::sequence_of(const uint8_t* header, uint32_t stream_id)
{
    // For 0x07000005 with a short id, bytes 2-3 give 5, the two top bits give 0x03000000, and byte
    // 11 holds 1, which adds 0x04000000.
    const uint32_t top_bits = stream_id >> 24 != 0 ? 0 : header[11] & 0x3F;
    return load_le<uint16_t>(header + 2) | uint32_t{header[0]} << 16 | uint32_t{header[1]} >> 7 << 24 |
           uint32_t{header[7]} >> 7 << 25 | top_bits << 26;
}

}  // namespace vemo
