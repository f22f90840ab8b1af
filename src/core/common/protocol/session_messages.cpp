#include "core/common/protocol/session_messages.h"

#include "core/common/protocol/wire_format.h"

#include <bit>
#include <cmath>

namespace vemo {

using namespace wire;

namespace {

constexpr std::size_t multicast_address_size = 16;
constexpr std::size_t multicast_padding_size = 48;

/// The name of a migrate request lies at a distance from this offset of the message.
constexpr std::size_t migrate_name_base = 25;
/// Counts the name's terminator, as the length field does.
constexpr std::uint16_t max_migrate_name_length = 1023;

std::optional<std::string> read_migrate_name(byte_view message, std::uint16_t length, std::uint8_t distance)
{
    if (length == 0 || length > max_migrate_name_length) return std::nullopt;
    byte_reader in(declared_part(message));
    std::string name;
    if (in.skip(migrate_name_base + distance) && in.read_fixed_text(length - 1u, name)) return name;
    return std::nullopt;
}

}  // namespace

bool disconnect_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_DISCONNECT, [&] { out.write(reason); });
}

disconnect_msg disconnect_msg::decode(byte_view message)
{
    disconnect_msg disconnect;
    request_body(message, V2_DISCONNECT).read(disconnect.reason);
    return disconnect;
}

bool disconnect_flag_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_DISCONNECT, [&] { write_fields(out, reason, flag); });
}

stop_on_drop_msg stop_on_drop_msg::decode(byte_view message)
{
    stop_on_drop_msg stop;
    request_body(message, V2_STOP_ON_DROP).read(stop.sequence);
    return stop;
}

config_max_limit_msg config_max_limit_msg::decode(byte_view message)
{
    config_max_limit_msg config;
    request_body(message, V2_CONFIG_MAX_LIMIT).read(config.limit);
    return config;
}

set_play_rate_msg set_play_rate_msg::decode(byte_view message)
{
    std::uint32_t bits = 0;
    if (!request_body(message, V2_SET_PLAYRATE).read(bits)) return {};
    const auto rate = std::bit_cast<float>(bits);
    if (!std::isfinite(rate)) return {};
    return {rate};
}

bool filter_by_pts_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_FILTER_BY_PTS, [&] { out.write(sequence); });
}

bool multicast_target_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_MULTICAST_TARGET, [&] {
        write_block(out, [&] {
            out.write_text(address);
            out.write(port);
            out.write_text(second_text);
        });
    });
}

bool multicast_config_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_MULTICAST_CONFIG, [&] {
        out.write_fixed_text(multicast_address_size, address);
        out.fill(multicast_padding_size);
        out.write(port);
    });
}

bool add_multiplexed_stream_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_ADD_MULTIPLEXED_STREAM, [&] {
        out.write_text(stream_id);
        write_fields(out, index, rtmp_follows);
    });
}

bool custom_msg::encode(byte_writer& out) const
{
    return write_request(out, V2_CUSTOM_MESSAGE, [&] {
        out.write(value);
        out.write_list(data);
        out.write(tag);
    });
}

bool rtmp_message_record::encode(byte_writer& out) const
{
    return write_block<std::uint32_t>(out, [&] {
        write_fields(out, value, flag);
        out.write_list(data);
    });
}

p2p_target_msg p2p_target_msg::decode(byte_view message)
{
    p2p_target_msg target;
    byte_reader in = request_body(message, V2_P2P_TARGET);
    in.read(target.port);
    in.read_text(target.host);
    read_fields(in, target.ssrc, target.value_b);
    if (bool code_u = false; read_flags(in, code_u, target.has_broadcast_port) && code_u)
        target.fec_code = 'U';
    read_fields(in, target.broadcast_port, target.fec_code);
    if (const auto block = next_block(in, least_fec_block)) target.fec = fec_settings::decode(*block);
    return target;
}

migrate_request_msg migrate_request_msg::decode(byte_view message)
{
    migrate_request_msg request;
    byte_reader in = request_body(message, V2_MIGRATE_REQUEST);
    std::uint16_t name_length = 0;
    std::uint8_t name_distance = 0;
    std::uint32_t ssrc = 0;
    read_fields(in, request.value_a, request.byte_a, request.value_b, request.byte_b);
    if (!read_fields(in, name_length, name_distance, ssrc)) return request;
    request.ssrc = ssrc;
    request.name = read_migrate_name(message, name_length, name_distance);
    return request;
}

bool migrate_reply::encode(byte_writer& out) const
{
    return write_reply(out, V2_MIGRATE_REQUEST, status,
                       [&] { write_fields(out, listener_value, value_b, byte_b); });
}

}  // namespace vemo
