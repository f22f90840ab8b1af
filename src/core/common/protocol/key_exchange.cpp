#include "core/common/protocol/key_exchange.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

bool port_test_new_request::encode(byte_writer& out) const
{
    return write_request(out, V2_PORT_TEST_NEW, [&] {
        version.encode(out);
        out.write(port);
    });
}

bool key_exchange_request::encode(byte_writer& out) const
{
    return write_request(out, V2_KEY_EXCHANGE, [&] {
        out.write_list(public_key);
        version.encode(out);
    });
}

key_exchange_reply key_exchange_reply::decode(byte_view message)
{
    key_exchange_reply reply{.header = reply_header::decode(message)};
    byte_reader in = reply_body(message);
    read_list(in, reply.public_key);
    read_list(in, reply.encrypted_session_key);
    in.read_text(reply.server_text);
    if (const auto block = next_block(in, least_version_block)) reply.version = version_info::decode(*block);
    return reply;
}

}  // namespace vemo
