/*
 * Checks when a stream of coded frames hands its units of transport packets to the session, and
 * what it does when the session refuses them. Frames go in through the fixture's send(), and the
 * units come out through a callback that records them, or turns them down when a test has set
 * another answer. Time stands still until a test moves it, and timers run only inside advance(),
 * so a test can tell a unit sent by a call from one sent by the timer. The last test stands apart
 * and compares serialized splice commands byte by byte.
 */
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
        // Times are in ticks of 90 kHz, so 3600 is 40 ms. Decoding and presentation time are
        // equal, as in a video without reordered pictures.
        const media_sample::properties properties{.source_index = source, .pts = time, .dts = time};
        return stream->send_frame(std::make_shared<media_sample>(random_bytes(size), properties), from);
    }

    /// Moves the clock on, and runs the timers that have come due.
    void advance(clock::duration step)
    {
        // The clock moves first, so that poll() finds the timers due. The restart is needed
        // because an io_context that has run out of work stays stopped, and a later poll() would
        // do nothing.
        time.advance(step);
        io->restart();
        io->poll();
    }

    std::vector<std::int64_t> sent_times(unsigned pid) const
    {
        std::vector<std::int64_t> times;
        for (const coded_frame& frame : pes_frames(sent, pid)) times.push_back(frame.pts);
        return times;
    }

    static std::shared_ptr<elementary_stream> make_stream(std::shared_ptr<io_context> io)
    {
        return std::make_shared<elementary_stream>(
            elementary_stream::options{
                .sources = {VEMO_VIDEO_H264, VEMO_AUDIO_AAC}, .max_bitrate = 8'000'000, .io = std::move(io)},
            "test");
    }

    // Declared first, so that the clock is under the test's control before the stream is made.
    manual_clock time;
    std::shared_ptr<io_context> io = std::make_shared<io_context>();
    std::shared_ptr<elementary_stream> stream = make_stream(io);
    vemo_result answer = VEMO_OK;
    std::vector<std::size_t> unit_sizes;
    bytes sent;
    // The answer is read anew for each unit, so a test can change it between two calls. A refused
    // unit leaves no trace in `unit_sizes` or `sent`.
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
    // The early audio waits for a video and starts no unit. The 100 ms count from the first video
    // frame, and only the clock moves here, so it is the next call that finds the unit overdue.
    time.advance(1s);
    send(elementary_stream::video, 0);
    send(elementary_stream::video, 1);
    time.advance(100ms);
    send(elementary_stream::video, 2);
    EXPECT_THAT(unit_sizes, ElementsAre());

    time.advance(1ms);
    send(elementary_stream::audio, 9000);
    EXPECT_THAT(unit_sizes, ElementsAre(6)) << "two tables, the early audio frame and three video frames";
    // 3000 bytes need at least 17 packets, as one carries no more than 184 bytes. Two full units
    // of seven leave within the call, and the rest waits.
    send(elementary_stream::video, 3, 3000);
    EXPECT_THAT(unit_sizes, ElementsAre(6, 7, 7));
}

TEST_F(elementary_stream_test, a_unit_that_no_call_fills_leaves_by_the_timer)
{
    send(elementary_stream::video, 0);
    send(elementary_stream::video, 3600);
    advance(100ms);
    EXPECT_THAT(unit_sizes, ElementsAre());
    advance(1ms);
    EXPECT_THAT(unit_sizes, ElementsAre(4)) << "two tables and two video frames";

    // A unit that the session refuses is tried again, and not in a loop.
    send(elementary_stream::video, 7200);
    answer = VEMO_ERROR_NOT_CONNECTED;
    advance(101ms);
    // The session would accept again from here on, so the silence of the next 99 ms shows that the
    // stream itself waits 100 ms before it tries again.
    answer = VEMO_OK;
    advance(99ms);
    EXPECT_THAT(unit_sizes, ElementsAre(4));
    advance(1ms);
    EXPECT_THAT(unit_sizes, ElementsAre(4, 1));
}

TEST_F(elementary_stream_test, audio_that_waits_for_a_stopped_video_goes_without_it)
{
    // The video is late when its next frame is a step and 100 ms overdue; a step counts as 400 ms at most.
    const struct {
        // In ticks: 3600 is 40 ms, late after 140 ms; 18,000 is 200 ms, late after 300 ms; 90,000
        // is a second, counts as 400 ms and is late after 500 ms. The times below are 1 ms past
        // that.
        std::int64_t step;
        std::chrono::milliseconds stopped_after;
    } cases[] = {{3600, 141ms}, {18'000, 301ms}, {90'000, 501ms}};
    for (const auto& c : cases) {
        stream = make_stream(io);
        sent.clear();
        send(elementary_stream::video, 0);
        send(elementary_stream::video, c.step);
        send(elementary_stream::audio, c.step + 900);
        send(elementary_stream::audio, c.step + 2700);

        // The stop at 1 ms before the deadline lets a timer that is too early fire. The audio's
        // unit would then start sooner and be out before the check for an empty list, while a
        // timer that is too late would miss the second check.
        advance(c.stopped_after - 1ms);
        advance(1ms);
        // Then the audio is in a unit of its own, which waits its time to fill.
        advance(100ms);
        EXPECT_THAT(sent_times(34), ElementsAre()) << c.step;
        advance(1ms);
        EXPECT_THAT(sent_times(34), ElementsAre(c.step + 900, c.step + 2700)) << c.step;
    }
}

TEST_F(elementary_stream_test, audio_waits_for_a_video_that_comes_on_time)
{
    // Five pictures a second, and the audio 400 ms ahead of them, as from an encoder whose video takes
    // longer.
    constexpr std::int64_t step = 18'000;
    for (std::int64_t frame = 0; frame < 30; ++frame) {
        send(elementary_stream::video, frame * step);
        send(elementary_stream::audio, frame * step + 2 * step);
        advance(200ms);
    }
    send(elementary_stream::video, 30 * step);
    stream->drain(from);

    // Each audio frame goes out just in front of the video frame that has brought the clock to its time.
    std::vector<std::pair<unsigned, std::int64_t>> starts;
    // 0x40 marks a packet in which a frame starts. Such a packet is parsed alone, which is enough
    // to read the times in its header.
    for (const bytes& packet : split_packets(sent))
        if ((packet[1] & 0x40) && (pid_of(packet) == 33 || pid_of(packet) == 34))
            starts.emplace_back(pid_of(packet), pes_frames(packet, pid_of(packet)).at(0).decoding_time());
    std::vector<std::int64_t> ahead_of_the_clock;
    for (auto at = starts.begin(); at != starts.end(); ++at) {
        if (at->first != 34) continue;
        const auto video =
            std::ranges::find(at, starts.end(), 33u, &std::pair<unsigned, std::int64_t>::first);
        ASSERT_NE(video, starts.end());
        ahead_of_the_clock.push_back(at->second - video->second);
    }
    // The audio times run from 2 to 31 steps and the video ends at 30, so the frames at 2 to 30
    // steps go out, which are 29, and the last one stays behind.
    EXPECT_EQ(ahead_of_the_clock.size(), 29u);
    EXPECT_THAT(ahead_of_the_clock, testing::Each(0));
}

TEST_F(elementary_stream_test, the_close_sends_what_waits_and_nothing_after_it)
{
    for (const vemo_result at_close : {VEMO_OK, VEMO_ERROR_NOT_CONNECTED}) {
        stream = make_stream(io);
        sent.clear();
        send(elementary_stream::video, 0);
        send(elementary_stream::video, 3600);
        // This time lies past the last video frame, so the audio is still held back when the
        // stream closes.
        send(elementary_stream::audio, 4500);
        answer = at_close;
        stream->close();
        answer = VEMO_OK;
        advance(1s);
        using times = std::vector<std::int64_t>;
        const bool taken = at_close == VEMO_OK;
        EXPECT_EQ(sent_times(33), (taken ? times{0, 3600} : times{})) << "the timer has stopped";
        EXPECT_EQ(sent_times(34), taken ? times{4500} : times{}) << "the audio waited for the video";
    }
}

TEST_F(elementary_stream_test, a_refused_unit_is_sent_later)
{
    send(elementary_stream::video, 0, 5000);
    answer = VEMO_QUEUE_FULL;
    EXPECT_EQ(send(elementary_stream::video, 1, 5000), VEMO_QUEUE_FULL);
    // The result tells of the refused unit, but the frame is kept: frames 0 to 601 all arrive in
    // the end, which makes 602.
    for (int i = 2; i < 601; ++i) ASSERT_EQ(send(elementary_stream::video, i), VEMO_QUEUE_FULL);

    // This frame finds the queue full, and gets in once the others have gone.
    answer = VEMO_OK;
    EXPECT_EQ(send(elementary_stream::video, 601), VEMO_OK);
    EXPECT_EQ(stream->drain(from), VEMO_OK);
    const std::vector<coded_frame> frames = pes_frames(sent, 33);
    ASSERT_EQ(frames.size(), 602u);
    // This relies on random_bytes() giving the same bytes for the same size.
    EXPECT_EQ(frames[0].data, random_bytes(5000));
}

// The frame without a time is dropped, and only the one at 7 comes out.
TEST_F(elementary_stream_test, a_first_frame_without_a_time_does_not_block_the_others)
{
    send(elementary_stream::video, std::nullopt);
    send(elementary_stream::video, 7);
    stream->drain(from);
    EXPECT_THAT(pes_frames(sent, 33), ElementsAre(testing::Field(&coded_frame::pts, 7)));
}

TEST(serialize_scte35, writes_each_form_of_the_command)
{
    // In the first command 0xef is 1110 1111: out of network, program splice and duration are on,
    // immediate is off, and the reserved bits are ones. Event ids are cut to 32 bits and times to
    // 33, so ~0 becomes ff ffffffff. A flag of 2 is written as 1.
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
        // Ahead of the command are a pointer byte and 14 bytes of section header; after it come 2
        // bytes of descriptor length and 4 of CRC. The first command has 20 bytes, so the whole
        // has 41 and the section length at index 3 is 37.
        ASSERT_EQ(out.data().size(), 15 + command.size() + 6) << c.what;
        EXPECT_EQ(out.data()[3], out.data().size() - 4) << c.what;
        EXPECT_EQ(out.data()[13], command.size()) << c.what;
        EXPECT_EQ(to_hex(out.data().subspan(15, command.size())), to_hex(command)) << c.what;
    }
}

}  // namespace
}  // namespace vemo::test
