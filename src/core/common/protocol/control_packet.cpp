/*
 * Writes and reads the 12-byte header in front of each control message. Sequence numbers are
 * masked to 31 bits in both directions, so 0x80000005 becomes 5.
 */
#include "core/common/protocol/control_packet.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

bool sendrecv_packet_header::encode(byte_writer& out) const
{
    write_fields(out, std::uint8_t{0}, type, kind, sequence & sequence_mask, ssrc);
    return out.ok();
}

sendrecv_packet_header sendrecv_packet_header::decode(byte_view packet)
{
    sendrecv_packet_header header;
    // A packet that is too short yields the default header, a notice with sequence 0, and no
    // error.
    if (packet.size() < packet_header_size) return header;
    header.type = packet_type_of(packet.data());
    byte_reader in(packet.subspan(2));
    read_fields(in, header.kind, header.sequence, header.ssrc);
    header.sequence &= sequence_mask;
    return header;
}

byte_view message_of(const buffer_handle& packet)
{
    // The size check must come first, as subspan past the end is undefined. A packet of exactly 12
    // bytes gives an empty message.
    if (!packet || packet.size() < packet_header_size) return {};
    return packet.bytes().subspan(packet_header_size);
}

}  // namespace vemo
