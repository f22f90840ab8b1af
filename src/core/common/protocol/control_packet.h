#pragma once

// A control packet is a 12-byte packet header and one control message. Sinks fill and read the message;
// `sendrecv_logic` looks after the header.

#include "core/common/protocol/packet_type.h"
#include "core/common/protocol/record.h"
#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/byte_writer.h"

namespace vemo {

enum class control_kind : std::uint16_t {
    notice = 0,        ///< Sent once; nobody answers.
    request = 1,       ///< Resent until it is answered or its time runs out, which is reported.
    request_once = 2,  ///< Sent once; the answer is welcome but not missed.
    reply = 3,
    reply_once = 4,
};

struct sendrecv_packet_header {
    static constexpr std::uint32_t sequence_mask = 0x7fffffff;

    packet_type type = packet_type::control;
    control_kind kind = control_kind::notice;
    std::uint32_t sequence = 0;  ///< 31 bits. A reply repeats that of its request.
    std::uint32_t ssrc = 0;

    bool encode(byte_writer& out) const;
    static sendrecv_packet_header decode(byte_view packet);
};

/// The message of a control packet with its trailers, ready for a record's `decode`. Empty when there is
/// none.
byte_view message_of(const buffer_handle& packet);

/// Encodes a message and its trailers behind the room for the packet header, and sets the packet's size.
/// False when they do not fit (or there is no buffer): the packet must then not be sent.
template <class... Records>
[[nodiscard]] bool write_message(buffer_handle& packet, const Records&... records)
{
    if (!packet) return false;
    byte_writer out(packet.space());
    out.fill(packet_header_size);
    if (!(records.encode(out) && ...)) return false;
    packet.set_size(out.size());
    return true;
}

}  // namespace vemo
