#include "interface/tavrel_interface/elementary_stream.h"

#include <gmock/gmock.h>

#include "interface/tavrel_interface/scte35_serializer.h"
#include "support/manual_clock.h"
#include "support/media_clip.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;

struct elementary_stream_test : testing::Test {
    /// Sends a video frame, or an audio frame, of one packet unless a size is given.
    vemo_result send(elementary_stream::source source, optional_time time, std::size_t size = 100)
    {
        const media_sample::properties properties{.source_index = source, .pts = time, .dts = time};
        return stream.send_frame(std::make_shared<media_sample>(random_bytes(size), properties), from);
    }

    manual_clock time;
    elementary_stream stream{{.sources = {VEMO_VIDEO_H264, VEMO_AUDIO_AAC}, .max_bitrate = 8'000'000},
                             "test"};
    vemo_result answer = VEMO_OK;
    std::vector<std::size_t> unit_sizes;
    bytes sent;
    const elementary_stream::caller from{.function = "test", .send = [this](byte_view unit) {
                                             if (answer != VEMO_OK) return answer;
                                             unit_sizes.push_back(unit.size() / ts_packet_size);
                                             sent.insert(sent.end(), unit.begin(), unit.end());
                                             return answer;
                                         }};
};

TEST_F(elementary_stream_test, a_unit_leaves_100_ms_after_its_first_packet_however_often_it_grows)
{
    send(elementary_stream::audio, 0);
    time.advance(1s);
    send(elementary_stream::video, 0);
    send(elementary_stream::video, 1);
    time.advance(100ms);
    send(elementary_stream::video, 2);
    EXPECT_THAT(unit_sizes, ElementsAre());

    time.advance(1ms);
    send(elementary_stream::audio, 9000);
    EXPECT_THAT(unit_sizes, ElementsAre(6)) << "two tables, the early audio frame and three video frames";
    send(elementary_stream::video, 3, 3000);
    EXPECT_THAT(unit_sizes, ElementsAre(6, 7, 7));
}

TEST_F(elementary_stream_test, a_refused_unit_is_sent_later)
{
    send(elementary_stream::video, 0, 5000);
    answer = VEMO_QUEUE_FULL;
    EXPECT_EQ(send(elementary_stream::video, 1, 5000), VEMO_QUEUE_FULL);
    for (int i = 2; i < 601; ++i) ASSERT_EQ(send(elementary_stream::video, i), VEMO_QUEUE_FULL);

    // This frame finds the queue full, and gets in once the others have gone.
    answer = VEMO_OK;
    EXPECT_EQ(send(elementary_stream::video, 601), VEMO_OK);
    EXPECT_EQ(stream.drain(from), VEMO_OK);
    const std::vector<coded_frame> frames = pes_frames(sent, 33);
    ASSERT_EQ(frames.size(), 602u);
    EXPECT_EQ(frames[0].data, random_bytes(5000));
}

TEST_F(elementary_stream_test, a_first_frame_without_a_time_does_not_block_the_others)
{
    send(elementary_stream::video, std::nullopt);
    send(elementary_stream::video, 7);
    stream.drain(from);
    EXPECT_THAT(pes_frames(sent, 33), ElementsAre(testing::Field(&coded_frame::pts, 7)));
}

TEST(serialize_scte35, writes_each_form_of_the_command)
{
    const struct {
        const char* what;
        vemo_splice_insert splice;
        const char* command;
    } cases[] = {
        {"program splice with a break",
         {.splice_event_id = 0x1'4800'008F,
          .out_of_network_indicator = 1,
          .program_splice_flag = 1,
          .duration_flag = 1,
          .splice_time = {1, 0x0'7369'C02E},
          .auto_return = 1,
          .duration = 0x52'CCF5},
         "4800008f 7f ef fe7369c02e fe0052ccf5 0000 00 00"},
        {"immediate, with flags that are on but not 1",
         {.program_splice_flag = 2,
          .splice_immediate_flag = 2,
          .unique_program_id = 0x1234,
          .avail_num = 5,
          .avails_expected = 6},
         "00000000 7f 5f 1234 05 06"},
        {"components",
         {.component_count = 2, .component_tag = {7, 8}, .component_splice_time = {{0, 1}, {1, ~0ull}}},
         "00000000 7f 0f 02 077f 08ffffffffff 0000 00 00"},
        {"immediate components",
         {.splice_immediate_flag = 1, .component_count = 2, .component_tag = {7, 8}},
         "00000000 7f 1f 02 07 08 0000 00 00"},
    };
    for (const auto& c : cases) {
        exp_golomb_encoder out;
        ASSERT_TRUE(serialize_scte35(out, c.splice));
        const bytes command = from_hex(c.command);
        ASSERT_EQ(out.data().size(), 15 + command.size() + 6) << c.what;
        EXPECT_EQ(out.data()[3], out.data().size() - 4) << c.what;
        EXPECT_EQ(out.data()[13], command.size()) << c.what;
        EXPECT_EQ(to_hex(out.data().subspan(15, command.size())), to_hex(command)) << c.what;
    }
}

}  // namespace
}  // namespace vemo::test
