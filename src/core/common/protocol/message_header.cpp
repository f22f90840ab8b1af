#include "core/common/protocol/message_header.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

namespace {

/// Reads what both headers start with, and returns a reader for the rest of the declared message.
template <class Header>
byte_reader read_common_header(byte_view message, Header& header)
{
    byte_reader received(message);
    read_fields(received, header.magic, header.size);

    byte_reader declared(declared_part(message));
    declared.skip(received.position());
    declared.read(header.id);
    return declared;
}

}  // namespace

nelt_msg_header nelt_msg_header::decode(byte_view message)
{
    nelt_msg_header header;
    byte_reader in = read_common_header(message, header);
    if (carries_build(header.id)) in.read(header.build);
    return header;
}

bool header_only_msg::encode(byte_writer& out) const
{
    return write_request(out, id, [] {});
}

reply_header reply_header::decode(byte_view message)
{
    reply_header header;
    read_common_header(message, header).read(header.status);
    return header;
}

bool status_reply::encode(byte_writer& out) const
{
    return write_reply(out, id, status, [] {});
}

byte_view trailer_of(byte_view message)
{
    const std::size_t size = declared_part(message).size();
    return size < min_message_size ? byte_view{} : message.subspan(size);
}

}  // namespace vemo
