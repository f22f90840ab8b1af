/*
 * Turns the connect request into bytes and reads the reply and its blocks back into structs.
 * Fields have no tags, so their order in encode and decode is the wire format and cannot be
 * changed on one side alone. Optional parts of the reply are nested blocks, fetched with
 * next_block and passed to the decode of their own type.
 */
#include "core/common/protocol/connect_messages.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

namespace {

/// Every request carries this word; only the server knows why.
constexpr std::uint32_t request_constant = 2;

// The field has a fixed width, so the text is cut first: of 200 characters the last 72 are lost
// without an error.
void write_credential(byte_writer& out, std::string_view text)
{
    out.write_fixed_text(wire_text_size, text.substr(0, wire_text_size));
}

}  // namespace

bool session_params_block::encode(byte_writer& out) const
{
    return write_block(
        out, [&] { write_fields(out, rtt_hint, max_latency, fec, value_e, value_f, fec_block_ms); });
}

session_params_block session_params_block::decode(byte_view block)
{
    session_params_block params;
    byte_reader in = block_fields(block);

    // Only the oldest form of the block, which has nothing else in it, means its first field.
    std::int32_t first = 0;
    // The block starts with its own length. If that is 5, the length byte and this four-byte field
    // fill it, and the position equals the length; in a longer block the value is read but
    // ignored. `block` must not be empty, since front() is used.
    if (in.read(first) && in.position() == block.front()) params.rtt_hint = first;

    read_fields(in, params.max_latency, params.fec, params.value_e, params.value_f, params.fec_block_ms);
    return params;
}

bool push_source_2_request::encode(byte_writer& out) const
{
    return write_request(out, id, [&] {
        out.write(client_value);
        write_credential(out, user);
        write_credential(out, password);
        // The place in the list is the bit number: file_upload and stop_on_drop alone give 2 + 8 =
        // 10. Reordering the list changes the meaning on the wire.
        out.write(flag_byte({flag_bit0, file_upload, flag_bit2, stop_on_drop, arq_disabled}));
        params.encode(out);
        out.write_text(stream_id);
        out.write_list(public_key);
        out.write(local_port);
        out.write_text(text_2);
        out.write(request_constant);
        out.write(flag_byte({rtmp_follows, multiplexed, notice, bonding_option, allow_high}));
        fec.encode(out);
        out.write_text(client_name);
        out.write(max_streams);
        version.encode(out);
    });
}

push_source_2_reply push_source_2_reply::decode(byte_view message)
{
    push_source_2_reply reply{.header = reply_header::decode(message)};
    byte_reader in = reply_body(message);
    in.read(reply.server_build);
    in.read_fixed_text(wire_text_size, reply.connected_text);
    in.read(reply.ssrc);
    read_flags(in, reply.p2p_target_follows);
    read_list(in, reply.public_key);
    in.read_text(reply.text_a);
    read_flags(in, reply.flag_k);
    in.read(reply.value_v);
    // Without such a block `fec` stays empty, as `params` does below, so a caller can tell an
    // absent block from one with default values. `version` just keeps its defaults.
    if (const auto block = next_block(in, least_fec_block)) reply.fec = fec_settings::decode(*block);
    in.read_text(reply.server_text);
    if (const auto block = next_block(in, least_version_block)) reply.version = version_info::decode(*block);
    if (const auto block = next_block(in, least_params_block))
        reply.params = session_params_block::decode(*block);
    in.read(reply.max_mtu);
    return reply;
}

p2p_target_block p2p_target_block::decode(byte_view block)
{
    p2p_target_block target;
    byte_reader in = block_fields(block);
    in.read(target.port);
    in.read_text(target.host);
    read_fields(in, target.ssrc, target.value_b);
    // The flag is handled before the code is read, so a code that follows in the block replaces
    // the 'U'.
    if (bool code_u = false; read_flags(in, code_u) && code_u) target.fec_code = 'U';
    in.read(target.fec_code);
    return target;
}

redirect_target redirect_target::decode(byte_view block)
{
    redirect_target target;
    byte_reader in = block_fields(block);
    in.read_text(target.host);
    in.read(target.port);
    return target;
}

}  // namespace vemo
