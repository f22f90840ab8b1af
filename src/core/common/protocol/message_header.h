#pragma once

// The headers of control messages, and the two messages that are nothing more than their header.

#include "core/common/protocol/message_id.h"
#include "core/common/protocol/record.h"
#include "core/common/protocol/wire_constants.h"

namespace vemo {

/// Magic, size and id: what every control message has, and the least that a handler should accept.
constexpr std::size_t min_message_size = 12;

/// The header of a received request or notice. A handler reads it first, to learn which record to decode.
struct nelt_msg_header {
    std::uint32_t magic = control_magic;
    std::uint32_t size = 0;  ///< Of the message as declared, header included, trailers not.
    message_id id{};
    std::uint16_t build = 0;  ///< Of the sender. Only ids from 200 on carry it.

    static nelt_msg_header decode(byte_view message);
};

/// A request or notice without a body: 14 bytes, or 12 for an id below 200.
struct header_only_msg {
    message_id id{};

    bool encode(byte_writer& out) const;
};

/// The header of a received reply.
struct reply_header {
    std::uint32_t magic = control_magic;
    std::uint32_t size = 0;  ///< Of the message as declared, header included, trailers not.
    message_id id{};         ///< Of the request that is answered.
    protocol_result status = PROTOCOL_OK;

    static reply_header decode(byte_view message);
};

/// A reply without a body: 16 bytes.
struct status_reply {
    message_id id{};
    protocol_result status = PROTOCOL_OK;

    bool encode(byte_writer& out) const;
};

/// The bytes of the datagram behind the declared size of the message, where trailer blocks travel. Empty when
/// there are none or the size cannot be right.
byte_view trailer_of(byte_view message);

}  // namespace vemo
