#include "core/common/protocol/wire_format.h"

namespace vemo::wire {

bool read_list(byte_reader& in, byte_list& list)
{
    byte_view bytes;
    if (in.read_list(bytes)) list.assign(bytes.begin(), bytes.end());
    return in.ok();
}

byte_reader block_fields(byte_view block)
{
    byte_reader in(block);
    in.limit_to_length_byte();
    return in;
}

std::optional<byte_view> next_block(byte_reader& in, std::size_t least)
{
    const byte_view rest = in.rest();
    if (rest.size() < least || rest.empty() || rest.front() == 0) {
        in.fail();
        return std::nullopt;
    }
    // A block that claims more than is left still yields the fields that arrived, but nothing follows it.
    in.skip(rest.front());
    return rest.first(std::min<std::size_t>(rest.front(), rest.size()));
}

byte_view declared_part(byte_view datagram)
{
    byte_reader in(datagram);
    std::uint32_t magic = 0;
    std::int32_t size = 0;
    if (!read_fields(in, magic, size) || size < 0) return {};
    return datagram.first(std::min(static_cast<std::size_t>(size), datagram.size()));
}

byte_reader request_body(byte_view message, message_id id)
{
    byte_reader in(declared_part(message));
    in.skip(min_message_size + (carries_build(id) ? sizeof(nelt_msg_header::build) : 0));
    return in;
}

byte_reader reply_body(byte_view message)
{
    byte_reader in(declared_part(message));
    in.skip(min_message_size + sizeof(reply_header::status));
    return in;
}

}  // namespace vemo::wire
