/*
 * Checks the H.264, HEVC and MPEG-2 video parsers on what they tell about a frame: its picture
 * type and, for the first two, the sequence parameter set. Clips made by real encoders are
 * compared with what ffprobe says of the same stream. Hand-made bytes cover what those encoders do
 * not write, and truncated or damaged frames check that parsing stays within its input. The
 * helpers at the top give the parsers one calling form, so that tables of cases can name a codec
 * by a function pointer.
 */
#include <gmock/gmock.h>

#include <map>

#include "support/log_capture.h"
#include "support/media_clip.h"
#include "ts/codec/h264_parser.h"
#include "ts/codec/hevc_parser.h"
#include "ts/codec/mpeg2_video_parser.h"

namespace vemo::test {
namespace {

using enum picture_type;
using type_finder = picture_type (*)(byte_view);

// Makes a new parser for each call, so no state carries over from one frame to the next.
template <class Parser>
picture_type type_by(byte_view frame)
{
    return Parser(frame).frame_type();
}

constexpr type_finder h264 = type_by<h264_parser>;
constexpr type_finder hevc = type_by<hevc_parser>;
constexpr type_finder mpeg2 = type_by<mpeg2_video_parser>;

/// The offset of the first start code of an H.264 or HEVC sequence parameter set.
std::size_t find_sps(const bytes& frame, bool is_hevc)
{
    // The pattern holds three start-code bytes and the first byte of the unit header, so with a
    // four-byte start code the offset is that of its second byte. Without a match it is the
    // frame's size.
    return std::ranges::search(frame, from_hex(is_hevc ? "00000142" : "00000167")).begin() - frame.begin();
}

std::optional<sps_info> parse_sps(byte_view frame, std::size_t offset, bool is_hevc)
{
    return is_hevc ? hevc_parser(frame).parse_sps(offset) : h264_parser(frame).parse_sps(offset);
}

TEST(rbsp_reader, reads_codes_and_steps_over_emulation_prevention)
{
    // The first 03 is skipped, so 24 bits give 00 00 01. Then 390a splits into 00111, 00100 and
    // 00101, which are the codes 6, 3 and 4; as signed codes, 3 means 2 and 4 means -2. One bit is
    // left, which with the two zero bytes makes the 17 read last.
    const bytes data = from_hex("000003 01 390a 0000 03");
    rbsp_reader bits(data, 0, "test");
    EXPECT_EQ(bits.read_bits(24), 1u);
    EXPECT_EQ(bits.exp_golomb_code(), 6u);
    EXPECT_EQ(bits.signed_exp_golomb_code(), 2);
    EXPECT_EQ(bits.signed_exp_golomb_code(), -2);
    EXPECT_EQ(bits.read_bits(17), 0u);
    EXPECT_TRUE(bits.ok()) << "a read may end right behind a skipped byte";

    const log_capture log;
    // Both calls run past the end, but the failure is logged once.
    bits.skip_bits(1);
    bits.exp_golomb_code();
    EXPECT_FALSE(bits.ok());
    EXPECT_EQ(log.count(" failed "), 1);
    EXPECT_TRUE(log.contains("ts_tools::read_bits failed test:"));
}

TEST(frame_type, agrees_with_ffprobe)
{
    const std::pair<std::string, type_finder> codecs[] = {
        {h264_video, h264}, {hevc_video, hevc}, {" -c:v mpeg2video -bf 2 -g 10", mpeg2}};
    for (const auto& [options, type_of] : codecs) {
        const media_clip clip = encode_clip(options + no_audio);
        const std::map<picture_type, std::string> names{{key, "1,I"}, {i, "0,I"}, {p, "0,P"}, {b, "0,B"}};
        std::vector<coded_frame> frames = clip.frames;
        // The clip has its frames in coding order, while ffprobe lists them in the order of
        // display. With B pictures the two differ.
        std::ranges::sort(frames, {}, &coded_frame::pts);
        std::vector<std::string> found;
        for (const coded_frame& frame : frames) found.push_back(names.at(type_of(frame.data)));

        EXPECT_EQ(found, ffprobe(clip.transport_stream, "-show_entries frame=key_frame,pict_type:side_data="))
            << options;
        // Guards the comparison above: a clip without P or B pictures would leave those types
        // untested.
        EXPECT_THAT(found, testing::IsSupersetOf({"1,I", "0,P", "0,B"})) << options;
    }
}

TEST(frame_type, of_frames_that_the_encoders_do_not_make)
{
    const struct {
        const char* what;
        type_finder type_of;
        const char* frame;
        picture_type expected;
    } cases[] = {
        {"I slice outside an IDR picture", h264, "00000001 41 88", i},
        {"SP slice", h264, "00000001 41 90", unknown},
        {"no slice", h264, "00000001 09 10 00000001 68 ce", unknown},
        {"code of 32 zeros", h264, "000001 65 00000000 ffffffffff", unknown},
        {"SEI padded with zeros", h264, "000001 06 0501aa 80 0000 00000001 05 88 84 0000 aaaaaaaaaaaa", key},
        {"trailing I picture", hevc, "000001 0201 d8", i},
        {"only a later slice segment", hevc, "000001 0201 58", unknown},
        {"I picture without a sequence header", mpeg2, "00000100 0008 000000", i},
        {"short picture header", mpeg2, "00000100 0008 0000", unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(c.type_of(from_hex(c.frame)), c.expected) << c.what;

    // f4 is 1 1 11 010: first segment, parameter set 0, two extra bits, then code 1, a P slice. If
    // the extra bits were not skipped, the next code would read as 0, a B slice.
    const bytes with_extra_bits = from_hex("000001 0201 f4");
    hevc_parser parser(with_extra_bits);
    parser.set_extra_slice_header_bits(2);
    EXPECT_EQ(parser.frame_type(), p);
}

TEST(parse_sps, agrees_with_ffprobe)
{
    // Sizes such as 322x182 are not multiples of the block size, so they come out right only if
    // cropping is applied: H.264 codes 322 as 336 and cuts off 14. An odd size such as 317x177
    // needs 4:4:4, where cropping goes by single luma samples. The other options add fields that
    // the parser must step over to reach the timing.
    const struct {
        std::string options;
        int profile_idc;
    } cases[] = {
        {" -c:v libx264 -profile:v baseline -s 322x182 -r 30000/1001", 66},
        {" -c:v libx264 -flags +ildct -x264-params cqm=jvt:overscan=show:colorprim=bt709:chromaloc=1", 100},
        {" -c:v libx264 -pix_fmt yuv422p10le -s 318x178 -vf fps=50", 122},
        {" -c:v libx264 -pix_fmt yuv444p -s 317x177 -x264-params cqm4=6,7,8,9,6,7,8,9,6,7,8,9,6,7,8,9", 244},
        {hevc_video + " -s 322x182 -r 30000/1001", 1},
        {hevc_video +
             ":temporal-layers=1:scaling-list=default:colorprim=bt709 -pix_fmt yuv422p10le -vf fps=50",
         4},
    };
    for (const auto& c : cases) {
        const media_clip clip = encode_clip(c.options + no_audio + " -frames:v 8");
        const bool is_hevc = c.options.starts_with(hevc_video);
        const bytes& frame = clip.frames.front().data;
        const auto sps = parse_sps(frame, find_sps(frame, is_hevc), is_hevc);
        ASSERT_TRUE(sps) << c.options;

        int width = 0, height = 0, level = 0, frames = 0, seconds = 0;
        const auto line =
            ffprobe(clip.transport_stream, "-show_entries stream=width,height,level,r_frame_rate").at(0);
        // The rate comes as a fraction, such as 30000/1001, so `seconds` is its denominator.
        ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d/%d", &width, &height, &level, &frames, &seconds), 5);
        EXPECT_EQ(std::tuple(sps->width, sps->height, sps->level_idc, sps->profile_idc),
                  std::tuple(width, height, level, c.profile_idc))
            << c.options;
        // Durations are in units of 100 ns: 30000/1001 gives 333,666.7, and the tolerance of 1
        // allows for rounding to a whole number.
        EXPECT_NEAR(sps->frame_duration, 1e7 * seconds / frames, 1) << c.options;
    }
}

// x265 writes none of these with its usual settings, so this set is made by hand; ffmpeg's trace_headers
// filter shows its fields. It has coded and predicted scaling lists of each size, PCM, two listed and two
// predicted short-term sets, long-term pictures and a display window. The timing comes behind them all.
TEST(parse_sps, finds_the_hevc_timing_behind_scaling_lists_and_reference_picture_sets)
{
    const bytes unit = from_hex(
        "000001 4201 0101600000030090000003000003005da00a080b9f79677b912e4fffe4444527fff27fff27fff27fff222228"
        "409fffc9fffc9fffc9fffc8888a1027fff27fff27fff27fff2eef42b4aa9e3d425ecd694e0293700000303e90000ea6008");
    const auto sps = hevc_parser(unit).parse_sps(0);
    ASSERT_TRUE(sps);
    EXPECT_EQ(std::tuple(sps->width, sps->height, sps->level_idc), std::tuple(320, 180, 93));
    // 60000/1001 frames per second, so about 166,833 units. A wrong step in any of the fields
    // before it would shift the bits read here.
    EXPECT_NEAR(sps->frame_duration, 1e7 * 1001 / 60'000, 1);
}

TEST(parse_sps, reads_the_buffer_model_and_locates_the_flags_of_h264)
{
    // x264 takes rate and buffer size in kilobits, hence 1,024,000 and 2,048,000 below.
    const media_clip clip =
        encode_clip(" -c:v libx264 -pix_fmt yuv420p10le -vf setsar=12/11 -frames:v 2 -an"
                    " -x264-params nal-hrd=vbr:vbv-maxrate=1024:vbv-bufsize=2048:pic-struct=1");
    bytes frame = clip.frames.front().data;
    const sps_info sps = h264_parser(frame).parse_sps().value();
    EXPECT_EQ(std::tuple(sps.sar_width, sps.sar_height, sps.bit_depth_luma), std::tuple(12, 11, 10));
    EXPECT_EQ(std::tuple(sps.hrd_present, sps.bit_rate, sps.cpb_size),
              std::tuple(true, 1'024'000, 2'048'000));
    EXPECT_EQ(sps.time_offset_length, 0);

    EXPECT_TRUE(sps.pic_struct_present_flag);
    // Flipping the bit at the reported place and parsing again proves that the place is right.
    frame[sps.pic_struct_byte] ^= sps.pic_struct_mask;
    EXPECT_FALSE(h264_parser(frame).parse_sps().value().pic_struct_present_flag);
    // Here the place is given as a bit number, not a mask. With the flag cleared the timing is no
    // longer read, and the default duration takes its place.
    frame[sps.vui_byte] ^= 1 << sps.vui_bit;
    EXPECT_EQ(h264_parser(frame).parse_sps().value().frame_duration, sps_info::default_frame_duration);
    EXPECT_FALSE(h264_parser(frame).parse_sps(2)) << "no start code there";
}

// Each input has a heap block of its own size, so that AddressSanitizer sees any read behind it.
TEST(video_parsers, survive_every_truncation_and_damage)
{
    // Makes the parsers go into picture timing messages as well, which they could not read without
    // these parameters.
    const sei_timing_params timing{.cpb_dpb_delays_present = true, .pic_struct_present_flag = true};
    sei_time_code time_code;
    for (const bool is_hevc : {false, true}) {
        const bytes frame =
            encode_clip((is_hevc ? hevc_video : h264_video) + " -an -s 64x64 -frames:v 1").frames.at(0).data;
        const std::size_t sps_offset = find_sps(frame, is_hevc);
        // Every input goes through all three parsers, so each also meets data of a codec that is
        // not its own. The results returned are those of the matching one.
        const auto parse = [&](const bytes& input) {
            h264_parser(input, &timing, &time_code).frame_type(user_data_mode::collect);
            hevc_parser(input, &timing, &time_code).frame_type(user_data_mode::collect);
            mpeg2(input);
            return std::pair((is_hevc ? hevc : h264)(input), parse_sps(input, sps_offset, is_hevc));
        };
        // A cut frame may lose its type or its parameter set, but must not yield a wrong one.
        // 400'000 units are 25 frames per second.
        for (std::size_t size = 0; size < frame.size(); ++size) {
            const auto [type, sps] = parse({frame.begin(), frame.begin() + size});
            ASSERT_TRUE(type == unknown || type == key) << size;
            ASSERT_TRUE(!sps || sps->frame_duration == 400'000) << size;
        }
        for (unsigned seed = 0; seed < 2000; ++seed) {
            bytes damaged(frame.begin(), frame.begin() + sps_offset + 100);
            const bytes noise = random_bytes(3, seed);
            // Overwrites one to three bytes, starting up to 39 bytes behind the unit's first
            // header byte. Noise of 45 and 5 changes 3 bytes from 9 behind `sps_offset`. Even
            // seeds write zeros, which can form long codes and false start codes; odd ones write a
            // random value. The last byte touched is at most 45 behind `sps_offset`, within the
            // 100 copied.
            std::fill_n(&damaged[sps_offset + 4 + noise[0] % 40], 1 + noise[1] % 3, seed % 2 ? noise[2] : 0);
            // The result is not checked, since damage may change any value; what counts is that
            // parsing ends without a bad read.
            parse(damaged);
        }
    }
}

}  // namespace
}  // namespace vemo::test
