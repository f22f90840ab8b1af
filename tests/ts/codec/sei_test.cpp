/*
 * Feeds hand-made SEI units to the H.264 and HEVC parsers. The tests cover the walk over the
 * messages, the counting and collecting of user data, and the time code in picture timing. Most
 * inputs end in a small IDR slice, which both closes the SEI unit with a start code and gives the
 * frame its type.
 */
#include <gtest/gtest.h>

#include "support/ts_builders.h"
#include "ts/codec/h264_parser.h"
#include "ts/codec/hevc_parser.h"

namespace vemo::test {
namespace {

const bytes h264_idr = from_hex("00000001 65 8884");

TEST(sei, walk_reports_the_bytes_that_it_could_account_for)
{
    // Sixteen bytes are used for most messages: type, size, payload and the trailing 0x80 make 1 +
    // 1 + 16 + 1 = 19. A type of 256 is written as FF 01, that is 255 + 1. A message cut short, or
    // a unit with no start code behind it, gives 0.
    const bytes payload(16, 0xAA);
    const struct {
        const char* what;
        bytes unit;
        std::size_t expected;
    } cases[] = {
        {"one message", join({{5, 16}, payload, {0x80}, h264_idr}), 19},
        {"two, with a type of 256", join({{0xFF, 1, 16}, payload, {5, 0, 0x80}, h264_idr}), 22},
        {"payload longer than the data", join({{5, 200}, payload, {0x80}, h264_idr}), 0},
        {"data ending in the size", {5, 0xFF}, 0},
        {"last unit of the data", join({{5, 16}, payload, {0x80}}), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h264_parser(c.unit).parse_sei(0, user_data_mode::ignore), c.expected) << c.what;
}

TEST(sei, user_data_are_counted_or_collected)
{
    // Registered user data with an emulation-prevention byte, another kind of message, and user data again.
    const bytes messages = from_hex("04 05 b5 00000301 47   05 01 aa   04 01 b5   80");
    const bytes frame = join({from_hex("000001 06"), messages, h264_idr});
    // Taken before any message exists here, so that the last count shows whether all of them were
    // freed while the parser still lives.
    const std::int64_t alive = live_counter<sei_message>::count();
    h264_parser parser(frame);

    EXPECT_EQ(parser.frame_type(user_data_mode::count), picture_type::key);
    EXPECT_EQ(parser.user_data_count(), 2);
    EXPECT_FALSE(parser.sei_messages());

    // Collecting the same frame twice must not double the list.
    parser.frame_type(user_data_mode::collect);
    parser.frame_type(user_data_mode::collect);
    std::shared_ptr<sei_list> list = parser.sei_messages();
    parser.set_data(h264_idr);
    parser.frame_type(user_data_mode::collect);
    ASSERT_EQ(list->size(), 2u)
        << "a frame replaces the list's messages, but new data leave them to their holder";
    EXPECT_EQ(to_hex(list->front().payload()), "b500000147");
    EXPECT_EQ(list->front().buffer().capacity(), 7u);
    EXPECT_EQ(list->back().payload_type(), 4);
    list.reset();
    EXPECT_EQ(live_counter<sei_message>::count(), alive);

    // Unit types 39 and 40 are SEI before and after the picture, and 19 is the IDR slice. The
    // final unit gives the second SEI a start code behind it. Two user data messages in each make
    // four.
    const bytes hevc_frame = join({from_hex("000001 4e01"), messages, from_hex("000001 2601 ac 000001 5001"),
                                   messages, from_hex("000001 4801")});
    hevc_parser hevc(hevc_frame);
    EXPECT_EQ(hevc.frame_type(user_data_mode::collect), picture_type::key);
    EXPECT_EQ(hevc.sei_messages()->size(), 4u) << "in front of the picture and behind it";
}

TEST(sei, picture_timing_gives_the_time_code)
{
    // The two delays take 10 + 6 bits, which are the `ffff` in the messages. The next four bits
    // are `pic_struct`: 38 begins with 3, 14 with 1.
    const sei_timing_params timing{true, 10, 6, true, 0};
    const struct {
        const char* what;
        const char* message;
        std::array<int, 5> expected;
    } cases[] = {
        {"full", "01 09 ffff 38 04 0b 8b 85 00 ff", {10, 56, 34, 11, 3}},
        {"seconds only", "01 07 ffff 08 00 07 c4 ff", {-1, -1, 34, 7, 0}},
        {"no time stamp", "01 03 ffff 14", {-1, -1, -1, -1, 1}},
    };
    for (const auto& c : cases) {
        const bytes frame = join({from_hex("000001 06"), from_hex(c.message), {0x80}, h264_idr});
        // Fields that the message does not carry must keep this -1.
        sei_time_code time{-1, -1, -1, -1, -1};
        EXPECT_EQ(h264_parser(frame, &timing, &time).frame_type(), picture_type::key) << c.what;
        EXPECT_EQ((std::array{time.hours, time.minutes, time.seconds, time.n_frames, time.pic_struct}),
                  c.expected)
            << c.what;
    }
}

}  // namespace
}  // namespace vemo::test
