// The low-latency mode, and how frames become packets.

#include "support/count_allocations.h"
#include "ts/mux/mux_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// An adaptation field of length 0 has no flags byte; without the length test, byte 5 would be
// taken for flags though it belongs to the payload.
bool marks_discontinuity(const std::uint8_t* packet)
{
    return (packet[3] & 0x20) && packet[4] > 0 && (packet[5] & 0x80);
}

TEST(frame_packets, every_size_arrives_whole_with_every_kind_of_first_packet)
{
    for (const bool on_pcr_pid : {false, true}) {
        // Three packets hold at most 552 bytes of payload, so these sizes end at every position of
        // a packet and need every amount of stuffing.
        for (std::uint32_t size = 1; size < 560; ++size) {
            // Audio alone takes discontinuities, and the second source carries no PCR.
            test_muxer muxer({aac_source, source(0x81, 0x24)}, audio_pid);
            const std::uint16_t pid = on_pcr_pid ? audio_pid : 0x24;
            const bytes frame = random_bytes(size, size);
            muxer.push(audio_pid, {1}, 0);
            ASSERT_TRUE(muxer.init({.target_bitrate = 8'000'000, .pcr_pid = audio_pid, .low_latency = true}));
            muxer.read();
            // The one-byte frame has taken the tables along; clearing them leaves only the three
            // frames under test in the output.
            muxer.output.clear();
            muxer.push(pid, frame, 100);
            // The generation changes with this frame and stays the same for the next, so exactly
            // one packet may be marked, whatever the size.
            muxer.push_frame(pid, sample(frame, {.pts = 200, .generation = 1}));
            muxer.push_frame(pid, sample(frame, {.pts = 300, .omit_timestamps = true, .generation = 1}));
            muxer.read();

            ASSERT_THAT(muxer.times_of(pid), ElementsAre(100, 200, -1)) << size;
            for (const bytes& pes : payload_units(muxer.output, pid)) {
                ASSERT_EQ(pes[3], on_pcr_pid ? 0xC0 : 0xBD);
                // The PES length counts what follows its own two bytes, which end at offset 6.
                // Byte 8 is the length of the optional header fields, so the frame itself starts
                // at 9 + pes[8].
                ASSERT_EQ(pes[4] * 256u + pes[5], pes.size() - 6) << size;
                ASSERT_EQ(bytes(pes.begin() + 9 + pes[8], pes.end()), frame) << size;
            }
            const auto marked = [](const bytes& packet) { return marks_discontinuity(packet.data()); };
            ASSERT_EQ(std::ranges::count_if(split_packets(muxer.output), marked), 1) << size;
        }
    }
}

TEST(frame_packets, h264_gets_a_delimiter_for_its_picture_type)
{
    // An empty delimiter means that the frame goes out as it came: when it already opens with a
    // delimiter, has the three-byte start code, or is too short to show its picture type.
    const std::pair<const char*, const char*> cases[] = {
        {"00000001 6588", "000000010910"},
        {"00000001 419a", "000000010930"},
        {"00000001 019e", "000000010950"},
        {"00000001 09f0 00000001 6588", ""},
        {"000001 6588", ""},
        {"00000001 65", ""},
        {"00000001", ""},
        {"00", ""},
    };
    for (const auto& [frame, delimiter] : cases) {
        test_muxer muxer({h264_source});
        muxer.push(video_pid, from_hex(frame), 0, 0);
        ASSERT_TRUE(muxer.init(low_latency));
        muxer.read();
        EXPECT_EQ(pes_frames(muxer.output, video_pid).at(0).data,
                  join({from_hex(delimiter), from_hex(frame)}))
            << frame;
    }
}

TEST(frame_packets, a_missing_or_unwanted_dts_is_derived_from_the_pts_order)
{
    // Both rounds expect the same result: once the DTS is absent, once a useless constant -30 has
    // to be ignored because `derive_dts` is set.
    for (const bool derive : {false, true}) {
        test_muxer muxer({h264_source});
        for (const std::int64_t pts : {-20, 10, -10, 0, 40, 20, 30})
            muxer.push(video_pid, p_frame, pts, derive ? optional_time(-30) : std::nullopt);
        muxy::options options = low_latency;
        options.derive_dts = derive;
        ASSERT_TRUE(muxer.init(options));
        muxer.read();
        constexpr std::int64_t wrap = timestamp_wrap;
        // The DTS are the PTS in rising order, one place late with the first repeated: -20, -20,
        // -10, 0, 10 and so on. They never run backwards and never pass their own PTS; the picture
        // with PTS 40 gets 10. Negative times come out below the wrap.
        EXPECT_THAT(muxer.times_of(video_pid, &coded_frame::dts),
                    ElementsAre(wrap - 20, wrap - 20, wrap - 10, 0, 10, 20, 30));
    }
}

TEST(frame_packets, frames_that_are_too_long_are_dropped_and_the_next_ones_go_on)
{
    struct listener : muxy_event_listener {
        MOCK_METHOD(void, on_push_failure, ());
        MOCK_METHOD(void, on_buffer_overflow, ());
        MOCK_METHOD(void, on_reset, ());
    };
    // A StrictMock also fails on a push failure or a reset, so a dropped frame may report nothing
    // but the overflow.
    const auto events = std::make_shared<testing::StrictMock<listener>>();
    EXPECT_CALL(*events, on_buffer_overflow).Times(2);
    test_muxer muxer({h264_source, aac_source, cue_source});
    muxer.set_event_listener(events);

    muxer.push(video_pid, bytes(muxy::video_frame_limit, 7), 1, 1);
    muxer.push(video_pid, bytes(muxy::video_frame_limit - 1, 7), 5, 5);
    // The 16-bit PES length also covers 8 header bytes, three fixed and five of PTS: 65527 + 8 =
    // 65535 just fits, and one byte more does not.
    muxer.push(audio_pid, bytes(65'528), 1);
    muxer.push(audio_pid, bytes(65'527), 2);
    muxer.push(private_pid, bytes(150'000));
    ASSERT_TRUE(muxer.init(low_latency));
    muxer.read();

    ASSERT_THAT(muxer.times_of(video_pid), ElementsAre(5));
    EXPECT_EQ(pes_frames(muxer.output, video_pid)[0].data.size(), muxy::video_frame_limit - 1);
    EXPECT_THAT(muxer.times_of(audio_pid), ElementsAre(2));
    // The whole section would need 816 packets; 800 hold 147200 bytes. The cut does not count as
    // an overflow, so the number stays at two.
    EXPECT_EQ(muxer.slots_of(private_pid).size(), 800u) << "a section is cut where its buffer ends";
    EXPECT_EQ(muxer.get_buffer_overflows(), 2u);
    EXPECT_GT(muxer.slots_of(0).size(), 7u) << "within a long frame the tables repeat by packet count";
}

// The DTS of the latest video frame is the clock, and a frame with a later time is held back. At
// 100000 the sound at 100001 waits; the picture at 103000 releases it, but not the private frame
// at 103001, which needs the one at 106000.
TEST(low_latency, audio_and_timed_private_frames_wait_for_the_video_clock)
{
    test_muxer muxer({h264_source, aac_source, source(0x0F, 0x24), source(6, private_pid)});
    muxer.push(video_pid, idr_frame, 103'000, 100'000);
    muxer.push(audio_pid, {1}, 100'001);
    muxer.push(0x24, {2}, 100'001);
    muxer.push(private_pid, {3}, 103'001);
    ASSERT_TRUE(muxer.init(low_latency));
    ASSERT_THAT(muxer.read(), ElementsAre(0, pmt_pid, video_pid));
    EXPECT_EQ(ts_get_pcr(muxer.packet(2)).value().base, 100'000u - 250 * 90);

    muxer.push(video_pid, p_frame, 106'000, 103'000);
    EXPECT_THAT(muxer.read(), ElementsAre(0x24, audio_pid, video_pid));
    muxer.push(video_pid, idr_frame, 109'000, 106'000);
    EXPECT_THAT(muxer.read(), ElementsAre(private_pid, 0, pmt_pid, video_pid))
        << "the tables go before a key frame";

    // The limit lies at the clock plus 250 ms of buffering plus one second. With the clock at
    // 106000, a time of 218501 goes out at once and 218500 still waits.
    muxer.push(audio_pid, {1}, 106'000 + 22'500 + 90'001);
    muxer.push(audio_pid, {1}, 106'000 + 22'500 + 90'000);
    EXPECT_THAT(muxer.read(), ElementsAre(audio_pid)) << "audio that is far ahead does not wait";
    // A pass-through packet does not wait for the clock and overtakes the sound that is still
    // queued.
    muxer.push_pass_through_packet(sample(media_packet(0x77)));
    EXPECT_THAT(muxer.read(), ElementsAre(0x77));
}

TEST(low_latency, a_drain_lets_out_what_waits_for_a_video_frame_that_is_not_coming)
{
    test_muxer muxer({h264_source, aac_source, source(6, private_pid)});
    muxer.push(video_pid, idr_frame, 100'000, 100'000);
    ASSERT_TRUE(muxer.init(low_latency));
    muxer.read();
    muxer.output.clear();
    muxer.push(audio_pid, {1}, 101'000);
    muxer.push(audio_pid, {2}, 102'000);
    muxer.push(private_pid, {3}, 101'500);
    EXPECT_THAT(muxer.read(), IsEmpty());
    EXPECT_TRUE(muxer.frames_wait_for_video());

    // The private frame goes first, although its time lies between those of the two sound frames.
    EXPECT_THAT(muxer.read(true), ElementsAre(private_pid, audio_pid, audio_pid));
    EXPECT_THAT(muxer.times_of(audio_pid), ElementsAre(101'000, 102'000));
    EXPECT_FALSE(muxer.frames_wait_for_video());

    // The clock stayed with the video, which moves it again when it comes back.
    muxer.push(audio_pid, {4}, 104'000);
    muxer.push(video_pid, p_frame, 103'000, 103'000);
    EXPECT_THAT(muxer.read(), ElementsAre(video_pid));
    EXPECT_TRUE(muxer.frames_wait_for_video());
    // The output was cleared after the first picture, so the drained packets are 0 to 2 and the
    // new picture is packet 3.
    EXPECT_EQ(ts_get_pcr(muxer.packet(3)).value().base, 103'000u - 250 * 90);
}

TEST(low_latency, tables_and_discontinuities_follow_the_jumps_of_the_clock)
{
    // The tables are due again after 36000 ticks, 0.4 s. Half a second back does not bring them,
    // 1.5 s back does. Forward, 30 s is the largest step that passes without a discontinuity.
    const struct {
        std::int64_t step;
        bool tables;
        bool discontinuity;
    } cases[] = {{35'999, false, false},  {36'000, true, false},    {-45'000, false, false},
                 {-135'000, true, false}, {2'700'000, true, false}, {2'700'001, true, true}};
    for (const auto& c : cases) {
        test_muxer muxer({h264_source});
        // Just before the wrap, so that the forward steps cross it and must still be measured as
        // steps forward.
        const std::int64_t start = timestamp_wrap - 1000;
        muxer.push(video_pid, p_frame, start, start);
        ASSERT_TRUE(muxer.init(low_latency));
        muxer.read();
        muxer.push(video_pid, p_frame, start + c.step, start + c.step);
        EXPECT_EQ(muxer.read().size(), c.tables ? 3u : 1u) << c.step;
        EXPECT_EQ(marks_discontinuity(muxer.packet(muxer.slots_of(video_pid).back())), c.discontinuity)
            << c.step;
    }
}

TEST(low_latency, a_stopped_muxer_with_a_full_queue_drops_everything_and_starts_afresh)
{
    test_muxer muxer({h264_source, aac_source, cue_source});
    muxer.push(private_pid, {1});
    for (int i = 0; i < 600; ++i) muxer.push(audio_pid, {1}, i);
    EXPECT_FALSE(muxer.push_frame(audio_pid, sample({1})));
    EXPECT_EQ(muxer.get_push_failures(), 1u);
    // A read without init, with a queue full, empties the private queue as well: the section
    // pushed first does not show up below.
    EXPECT_THAT(muxer.read(), IsEmpty());
    EXPECT_TRUE(muxer.stopped);

    muxer.push(private_pid, bytes(200, 2));
    muxer.push(audio_pid, {1}, 0);
    // The flush takes the sound frame, which would otherwise be due before the picture at 1000,
    // but leaves the private section. Its 200 bytes and the pointer field fill two packets.
    muxer.flush_samples();
    muxer.push(video_pid, p_frame, 1000, 1000);
    ASSERT_TRUE(muxer.init(low_latency));
    ASSERT_THAT(muxer.read(), ElementsAre(0, pmt_pid, private_pid, private_pid, video_pid));
    EXPECT_THAT(payload_units(muxer.output, private_pid), ElementsAre(join({{0}, bytes(200, 2)})));
    EXPECT_TRUE(marks_discontinuity(muxer.packet(4)));
}

TEST(muxy, can_pull_its_frames_and_push_its_packets)
{
    struct output : muxy_output {
        void on_packet(byte_view packet) override { pids.push_back(pid_of(packet)); }
        std::vector<unsigned> pids;
    };
    const auto sink = std::make_shared<output>();
    muxy muxer(sink);
    muxer.add_source(h264_source);
    muxer.generate_pat(pmt_pid, 1);
    muxer.generate_pmt(pmt_pid, video_pid);
    const auto feed = [&] { muxer.push_frame(video_pid, sample(p_frame, {.pts = 0, .dts = 0})); };
    muxer.set_empty_queue_callback(feed);
    feed();
    ASSERT_TRUE(muxer.init(low_latency));

    EXPECT_EQ(muxer.read_data(nullptr, 7).packets, 3u);
    // The picture queued by hand went out with the first read, so this one can only come from the
    // callback. With no buffer given, the packets go to the sink.
    EXPECT_EQ(muxer.read_data(nullptr, 7).packets, 1u);
    EXPECT_THAT(sink->pids, ElementsAre(0, pmt_pid, video_pid, video_pid));
}

TEST(muxy, reading_allocates_nothing)
{
    start_counting();
    for (const muxy::options& options : {low_latency, constant_rate}) {
        // The counter has to move during setup, or a difference of 0 further down would prove
        // nothing.
        const std::size_t before_setup = allocations;
        test_muxer muxer({h264_source, aac_source, cue_source});
        for (int i = 0; i < 20; ++i) {
            muxer.push(video_pid, join({idr_frame, bytes(4000, 7)}), i * 3600, i * 3600);
            muxer.push(audio_pid, bytes(500), i * 3600);
            muxer.push(private_pid, bytes(30));
        }
        ASSERT_TRUE(muxer.init(options));
        // Made before the second count is taken, because the buffer allocates too.
        bytes buffer(ts_datagram_size);
        ASSERT_GT(allocations, before_setup) << "allocations are not counted";

        const std::size_t before = allocations;
        std::size_t packets = 0;
        while (const std::size_t read = muxer.read_data(buffer.data(), 7).packets) packets += read;
        EXPECT_EQ(allocations - before, 0u);
        EXPECT_GT(packets, 500u);
    }
}

}  // namespace
}  // namespace vemo::test
