/*
 * Runs the muxer at a fixed bitrate, where a packet's place in the output is its time, and checks
 * which slots PCRs, tables, audio, video and null packets take. The tests queue frames, call init
 * and then read; after a stop they call init again before they read on. With the shared
 * `constant_rate` options a slot lasts 90 ticks and the clock starts 18000 ticks before the first
 * DTS. Slot n therefore stands at that DTS - 18000 + 90 * n, as long as null packets are not
 * dropped.
 */
#include "ts/mux/mux_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;

/// A PCR packet stands at its place in the stream, and they come at even steps.
void expect_even_pcrs(const test_muxer& muxer, unsigned pcr_pid, double packet_ticks,
                      std::int64_t interval_ticks)
{
    // Slot and time of each PCR, in 27 MHz ticks: the base counts at 90 kHz, hence the factor 300.
    std::vector<std::pair<std::size_t, std::int64_t>> pcrs;
    for (const std::size_t slot : muxer.slots_of(pcr_pid))
        if (const auto pcr = ts_get_pcr(muxer.packet(slot)))
            pcrs.emplace_back(slot, pcr->base * 300 + pcr->extension);
    ASSERT_GT(pcrs.size(), 20u);
    for (std::size_t i = 1; i < pcrs.size(); ++i) {
        // Adding a full cycle before the modulo keeps the step positive across the wrap: from 300
        // ticks before it to 600 after it gives 900.
        const std::int64_t step =
            (pcrs[i].second - pcrs[i - 1].second + timestamp_wrap * 300) % (timestamp_wrap * 300);
        // A PCR holds whole ticks, so the two ends of a step may together miss the exact product
        // by one.
        EXPECT_NEAR(step, (pcrs[i].first - pcrs[i - 1].first) * packet_ticks * 300, 1.01) << i;
        // The first PCR rides on the first frame, whenever that goes out.
        if (i > 1) {
            EXPECT_NEAR(step / 300.0, interval_ticks, 3 * packet_ticks) << i;
        }
    }
}

TEST(constant_rate, decodes_with_null_stuffing_and_even_pcrs)
{
    // The first clip starts half a second before the timestamps wrap and has its PCR on the video
    // PID. The second has it on PID 0x99, which belongs to neither source.
    const struct {
        std::string codecs;
        std::uint8_t video_type;
        std::uint8_t audio_type;
        std::uint16_t pcr_pid;
        std::int64_t start;
    } cases[] = {
        {h264_video + aac_audio, stream_type_h264, stream_type_aac_adts, video_pid, timestamp_wrap - 45'000},
        {" -c:v mpeg2video -bf 2 -c:a ac3", stream_type_mpeg2_video, stream_type_ac3, 0x99, 900'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecs);
        const media_clip clip = encode_clip(c.codecs, c.start);
        test_muxer muxer({source(c.video_type, video_pid), source(c.audio_type, audio_pid)}, c.pcr_pid);
        for (const coded_frame& frame : clip.frames) {
            muxer.push(frame.video ? video_pid : audio_pid, frame.data, frame.pts, frame.decoding_time());
            if (frame.video && !muxer.is_initialized()) {
                ASSERT_TRUE(muxer.init({.target_bitrate = 3'100'000,
                                        .pcr_pid = c.pcr_pid,
                                        .pcr_interval_ms = 10,
                                        .gen_empty_pcr = true,
                                        .buffering_ms = 300}));
            }
            muxer.read();
        }
        muxer.finish(clip.frames.back().pts + 90'000);
        EXPECT_EQ(muxer.get_resets(), 0u);

        expect_plays_like(muxer.output, clip);
        // A packet has 1504 bits, times 90000 ticks a second is 135360000: 43.66 ticks per packet
        // at this rate.
        const double packet_ticks = 135'360'000 / 3'100'000.0;
        // The options ask for 10 ms, yet 30 ms is expected: a shorter interval is raised to that.
        expect_even_pcrs(muxer, c.pcr_pid, packet_ticks, 30 * 90);
        EXPECT_GT(muxer.slots_of(ts_null_pid).size(), 1000u);
        // Tables are due every 36000 ticks, 0.4 s. Index 2 is the third PAT, two periods after the
        // start, near slot 1649.
        EXPECT_NEAR(muxer.slots_of(0).at(2) * packet_ticks, 2 * 36'000, 2 * packet_ticks);
    }
}

TEST(constant_rate, audio_is_paced_and_video_keeps_its_lead)
{
    test_muxer muxer({h264_source, aac_source});
    muxer.push(video_pid, p_frame, 100'000, 100'000);
    muxer.push(video_pid, p_frame, 109'000, 109'000);
    muxer.push(audio_pid, bytes(500), 100'000);
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.read();
    EXPECT_THAT(muxer.slots_of(audio_pid), testing::IsEmpty()) << "the clock waits for the next video frame";
    EXPECT_FALSE(muxer.stopped);

    // The second picture is due 18000 ticks before its DTS, at 91000. Slot 100 stands exactly
    // there, and slot 101 is the first one past it.
    muxer.finish(200'000);
    // The clock starts at 82000. Audio is due after 94720, and then every 528 ticks.
    EXPECT_THAT(muxer.slots_of(video_pid, true), ElementsAre(2, 101));
    // 82000 + 142 * 90 = 94780 is the first slot past 94720; the next two follow from 95248 and
    // 95776 in the same way.
    EXPECT_THAT(muxer.slots_of(audio_pid), ElementsAre(142, 148, 154));
}

TEST(constant_rate, the_first_reserved_slot_carries_a_pcr_and_packets_of_their_own_keep_the_interval)
{
    test_muxer muxer({h264_source});
    muxer.push(video_pid, bytes(35'000, 7), 100'000, 100'000);
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.read();

    std::vector<std::size_t> with_pcr;
    std::vector<std::size_t> reserved;
    for (const std::size_t slot : muxer.slots_of(video_pid)) {
        if (ts_get_pcr(muxer.packet(slot))) with_pcr.push_back(slot);
        // A reserved slot is an adaptation field of 7 bytes in front of payload: one byte of flags
        // and room for the six of a PCR.
        if (ts_has_payload(muxer.packet(slot)) && muxer.packet(slot)[3] & 0x20 && muxer.packet(slot)[4] == 7)
            reserved.push_back(slot);
    }
    // The clock starts at slot 0, and the interval is 90 slots.
    EXPECT_THAT(with_pcr, ElementsAre(2, 90, 180));
    EXPECT_FALSE(ts_has_payload(muxer.packet(90)));
    EXPECT_FALSE(ts_has_payload(muxer.packet(180)));
    // The PCR packets at 90 and 180 hold no content and do not count: 47 to 93 is 46 slots less
    // one, so 45 again, half of the interval.
    EXPECT_THAT(reserved, ElementsAre(2, 47, 93, 138, 184)) << "twice an interval, in packets of content";
    EXPECT_EQ(to_hex({muxer.packet(93) + 4, 8}), "0700ffffffffffff");
    EXPECT_EQ(pes_frames(muxer.output, video_pid).at(0).data, bytes(35'000, 7));
}

TEST(constant_rate, video_waits_for_room_in_the_receivers_buffer)
{
    // This profile and level give a buffer of 116 packets, too small for both frames, which take
    // about 98 each.
    muxy_source_info small_buffer = h264_source;
    small_buffer.profile = 66;
    small_buffer.level = 10;
    muxy::options without_nulls = constant_rate;
    without_nulls.drop_null = true;

    for (const muxy::options& options : {constant_rate, without_nulls}) {
        test_muxer muxer({small_buffer});
        for (const std::int64_t dts : {100'000, 109'000})
            muxer.push(video_pid, bytes(100 * 180, 7), dts, dts);
        ASSERT_TRUE(muxer.init(options));
        muxer.read();

        const std::vector<std::size_t> slots = muxer.slots_of(video_pid, true);
        ASSERT_GT(slots.size(), 190u);
        // A PCR of its own goes out at slot 90, and without nulls a second one while the video waits.
        EXPECT_EQ(slots[115], 118u);
        // The buffer is full after index 115. The first frame leaves it at its DTS, (100000 -
        // 82000) / 90 = slot 200, and 201 is the first slot past that. Without nulls the wait
        // takes no room in the output, so only the PCR at slot 119 comes between.
        EXPECT_EQ(slots[116], options.drop_null ? 120u : 201u)
            << "the first frame leaves the buffer at slot 201";
        EXPECT_EQ(muxer.slots_of(ts_null_pid).empty(), options.drop_null);
    }
}

TEST(constant_rate, a_frame_that_misses_its_time_resets_the_muxer_and_still_arrives)
{
    test_muxer muxer({h264_source});
    // 50000 bytes need at least 272 packets, or 24480 ticks, but the clock starts only 18000 ticks
    // before the DTS.
    const bytes frame = random_bytes(50'000);
    muxer.push(video_pid, frame, 100'000, 100'000);
    muxer.push(video_pid, p_frame, 103'600, 103'600);
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.read();
    EXPECT_TRUE(muxer.stopped);
    EXPECT_FALSE(muxer.is_initialized());

    // The queued frames outlive the reset. Over both runs the output holds the late frame once and
    // whole, and the second run adds no reset.
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.read();
    EXPECT_EQ(muxer.get_resets(), 1u);
    ASSERT_THAT(muxer.times_of(video_pid), ElementsAre(100'000, 103'600));
    EXPECT_EQ(pes_frames(muxer.output, video_pid)[0].data, frame);
}

TEST(constant_rate, an_audio_frame_of_another_time_line_costs_one_reset)
{
    test_muxer muxer({h264_source, aac_source});
    muxer.push(video_pid, p_frame, 100'000, 100'000);
    // About 99 s ahead of the video. This frame is lost with the reset, while the next one, on the
    // right time line, arrives.
    muxer.push(audio_pid, {1}, 9'000'000);
    muxer.push(audio_pid, {1}, 100'000);
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.read();
    EXPECT_TRUE(muxer.stopped);
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.finish(200'000);
    EXPECT_EQ(muxer.get_resets(), 1u);
    EXPECT_THAT(muxer.times_of(audio_pid), ElementsAre(100'000));
    EXPECT_THAT(muxer.times_of(video_pid), ElementsAre(100'000));
}

/// The times of the PCRs that ffprobe reads, in 27 MHz ticks, at the packets that carry one.
std::vector<std::int64_t> pcr_times_shown(const bytes& stream)
{
    // The raw demuxer yields one entry per transport packet, so times and packets are matched by
    // index.
    const std::vector<std::string> times =
        ffprobe(stream, "-f mpegtsraw -compute_pcr 1 -show_entries packet=pts");
    const std::vector<bytes> packets = split_packets(stream);
    EXPECT_EQ(times.size(), packets.size());
    std::vector<std::int64_t> shown;
    for (std::size_t i = 0; i < std::min(times.size(), packets.size()); ++i) {
        const bytes& packet = packets[i];
        // The length is tested before the flags: 7 bytes are the least that hold flags and a PCR,
        // and with length 0 byte 5 is not a flags byte at all.
        if ((packet[3] & 0x20) && packet[4] >= 7 && (packet[5] & 0x10)) shown.push_back(std::stoll(times[i]));
    }
    return shown;
}

TEST(constant_rate, a_pcr_comes_within_the_interval_however_far_the_content_is_below_the_rate)
{
    constexpr std::int64_t start = 900'000;
    constexpr std::int64_t picture_ticks = 3600;
    constexpr std::int64_t sound_ticks = 1920;
    const struct {
        std::uint32_t bitrate;
        /// Of the picture that opens each group of ten, of the others, of a sound frame.
        std::size_t key_size, picture_size, sound_size;
    } cases[] = {
        // 2 Mbit/s of pictures and 170 kbit/s of sound.
        {3'000'000, 40'000, 6'666, 400},
        {8'000'000, 40'000, 6'666, 400},
        // Packets of 7.5 ms, where the tables often fall due together with the PCR.
        {200'000, 100, 100, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitrate);
        test_muxer muxer({h264_source, aac_source});
        std::int64_t sound_pts = start;
        for (int picture = 0; picture < 75; ++picture) {
            const std::int64_t dts = start + picture * picture_ticks;
            bytes frame = picture % 10 == 0 ? idr_frame : p_frame;
            frame.resize(picture % 10 == 0 ? c.key_size : c.picture_size, 7);
            muxer.push(video_pid, frame, dts, dts);
            // `sound_pts` runs on from picture to picture. As 3600 / 1920 is 1.875, a picture is
            // followed by one or two sound frames.
            for (; sound_pts < dts + picture_ticks; sound_pts += sound_ticks)
                muxer.push(audio_pid, bytes(c.sound_size, 3), sound_pts);
            if (!muxer.is_initialized()) {
                ASSERT_TRUE(
                    muxer.init({.target_bitrate = c.bitrate, .pcr_pid = video_pid, .buffering_ms = 500}));
            }
            muxer.read();
        }
        ASSERT_EQ(muxer.get_resets(), 0u);

        const std::vector<std::int64_t> pcrs = pcr_times_shown(muxer.output);
        ASSERT_GT(pcrs.size(), 30u);
        for (std::size_t i = 1; i < pcrs.size(); ++i)
            EXPECT_LE(pcrs[i] - pcrs[i - 1], 90 * 27'000) << "PCR " << i;
    }
}

TEST(constant_rate, a_drain_sends_what_is_due_and_stops_where_a_null_packet_would_go)
{
    test_muxer muxer({h264_source, aac_source});
    for (const std::int64_t time : {100'000, 103'600, 107'200}) {
        muxer.push(video_pid, p_frame, time, time);
        muxer.push(audio_pid, bytes(500), time);
    }
    std::vector<std::int64_t> pictures;
    // Each drain ends in a stop, so init has to start the muxer again for the frames still queued.
    // The limit of ten rounds ends the loop if they never come out.
    for (int round = 0; round < 10 && pictures.size() < 3; ++round) {
        ASSERT_TRUE(muxer.init(constant_rate));
        const std::vector<unsigned> pids = muxer.read(true);
        EXPECT_TRUE(muxer.stopped);
        EXPECT_THAT(pids, testing::Not(testing::Contains(ts_null_pid)));
        pictures = muxer.times_of(video_pid);
    }
    EXPECT_THAT(pictures, ElementsAre(100'000, 103'600, 107'200));
    EXPECT_EQ(muxer.get_resets(), 0u);
}

}  // namespace
}  // namespace vemo::test
