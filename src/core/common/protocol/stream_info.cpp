#include "core/common/protocol/stream_info.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

bool stream_info::stream_params::encode(byte_writer& out, bool with_full_rate) const
{
    return write_block(out, [&] {
        out.write(flag_byte({flags[0], flags[1], flags[2], flags[3]}));
        write_fields(out, static_cast<std::uint16_t>(packet_rate), saturate<std::uint32_t>(max_bitrate));
        write_fields(out, packet_size, packet_mode);
        out.write_list(list_a);
        out.write_list(list_b);
        if (with_full_rate) out.write(packet_rate);
    });
}

bool stream_info::transport_params::encode(byte_writer& out) const
{
    return write_block(out, [&] {
        write_fields(out, options, flag_byte({flags[0], flags[1]}), value_a, value_b);
    });
}

bool stream_info::encode(byte_writer& out) const
{
    return params.encode(out) && transport.encode(out);
}

}  // namespace vemo
