#include "core/common/protocol/fec_settings.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

bool fec_settings::encode(byte_writer& out) const
{
    return write_block(out, [&] {
        write_fields(out, enabled, overhead, block_ms, flag_byte({adaptive, true}), code);
    });
}

fec_settings fec_settings::decode(byte_view block)
{
    fec_settings fec;
    byte_reader in = block_fields(block);
    read_flags(in, fec.enabled);
    read_fields(in, fec.overhead, fec.block_ms);
    read_flags(in, fec.adaptive);
    in.read(fec.code);
    return fec;
}

}  // namespace vemo
