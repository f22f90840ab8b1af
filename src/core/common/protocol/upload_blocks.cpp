#include "core/common/protocol/upload_blocks.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

bool upload_file_block::encode(byte_writer& out, bool long_form) const
{
    return write_block(out, [&] {
        write_fields(out, file_size, static_cast<std::uint16_t>(packet_rate),
                     saturate<std::uint32_t>(bitrate));
        write_fields(out, payload_size, flag_byte({flag_1, flag_2}));
        if (long_form) write_fields(out, packet_rate, part_start, part_length, bitrate);
    });
}

upload_file_reply_block upload_file_reply_block::decode(byte_view block)
{
    upload_file_reply_block reply;
    byte_reader in = block_fields(block);

    // Both rates come first in narrow fields, which newer servers override at the end of the block.
    if (std::uint16_t narrow = 0; in.read(narrow)) reply.packet_rate = narrow;
    if (std::uint32_t narrow = 0; in.read(narrow)) reply.max_bitrate = narrow;
    read_fields(in, reply.payload_size, reply.start_offset, reply.result);
    read_flags(in, reply.flag);
    read_fields(in, reply.packet_rate, reply.max_bitrate);
    return reply;
}

}  // namespace vemo
