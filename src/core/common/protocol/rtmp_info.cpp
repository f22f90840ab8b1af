#include "core/common/protocol/rtmp_info.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

bool rtmp_info::encode(byte_writer& out) const
{
    return write_block<std::uint16_t>(out, [&] {
        for (const std::string& text : texts) out.write_text(text);
        write_fields(out, number1, saturate<std::uint8_t>(number2), byte1);
        write_block(out, [&] {
            for (const std::uint16_t value : block_shorts) out.write(value);
            for (const std::uint32_t value : block_words) out.write(value);
            out.write_bytes(block_bytes);
            write_fields(out, static_cast<std::uint8_t>(block_last), block_last);
        });
        out.write_text(text5);
        write_fields(out, enabled, number2);
    });
}

}  // namespace vemo
