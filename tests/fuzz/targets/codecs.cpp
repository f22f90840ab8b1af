// One frame into the H.264, HEVC and MPEG-2 parsers: picture types, parameter sets and SEI messages.

#include "fuzz/target.h"
#include "fuzz/video_samples.h"
#include "support/ts_builders.h"
#include "ts/codec/h264_parser.h"
#include "ts/codec/hevc_parser.h"
#include "ts/codec/mpeg2_video_parser.h"

namespace vemo::fuzz {
namespace {

// Runs one frame through three parsers in turn, after a few settings bytes taken from the front of
// the input. The H.264 and HEVC parsers share one timing structure and one time code, and go
// through the same reading steps by way of ts_tools. For those two, the frame type is read first,
// then the SEI messages, whose payloads are touched.
void read_frame(ts_tools& parser, user_data_mode user_data, std::size_t offset)
{
    parser.frame_type(user_data);
    parser.parse_sei(offset, user_data);
    if (!parser.sei_messages()) return;
    for (const sei_message& message : *parser.sei_messages()) touch(message.payload());
}

void run(input script)
{
    // Bits 0 and 1 become the timing's two booleans, and bits 5 to 7 the extra slice header bits:
    // 0xA3 sets both booleans and passes 5.
    const std::uint8_t flags = script.u8();
    const sei_timing_params timing{bool(flags & 1), script.u8(), script.u8(), bool(flags & 2), script.u8()};
    const auto user_data = static_cast<user_data_mode>(script.u8() % 3);
    const std::size_t offset = script.u8();
    const bytes frame = script.rest();
    sei_time_code time_code;

    h264_parser h264(frame, &timing, &time_code);
    read_frame(h264, user_data, offset);
    // Both positions index the frame itself, so one equal to its size is already outside.
    if (const auto sps = h264.parse_sps(offset))
        require(sps->vui_byte < frame.size() && sps->pic_struct_byte < frame.size(),
                "flags lie in the frame");

    hevc_parser hevc(frame, &timing, &time_code);
    hevc.set_extra_slice_header_bits(flags >> 5);
    read_frame(hevc, user_data, offset);
    hevc.parse_sps(offset);

    mpeg2_video_parser(frame).frame_type();
}

std::vector<bytes> seeds()
{
    // Six bytes, in the order in which run() reads them: flags, three timing values, user data
    // mode and offset.
    const bytes settings{3, 24, 24, 24, int(user_data_mode::collect), 0};
    return {test::join({settings, h264_key_frame()}), test::join({settings, hevc_key_frame()}),
            test::join({settings, mpeg2_key_frame()})};
}

const target codecs("codecs", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
