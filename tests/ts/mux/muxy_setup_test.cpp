// Sources, tables, init and the queues.

#include <thread>

#include "ts/mux/mux_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;

TEST(muxy_sources, kind_follows_from_the_stream_type_and_the_descriptors)
{
    using enum es_kind;
    // Type 0x06 comes out as audio or as private data depending on its descriptors. They do not
    // help type 0x15, which stays unknown with the same descriptor that turns 0x06 into audio.
    const std::tuple<std::uint8_t, const char*, es_kind> cases[] = {
        {0x81, "", audio},
        {0x11, "", audio},
        {0x02, "", video},
        {0x06, "0a0400000000 05044f707573 7f028002", audio},  // Opus between two others
        {0x06, "6a00", audio},
        {0x06, "050445414333", audio},  // EAC3
        {0x06, "05044f7075", private_data},
        {0x06, "05054f70757300", private_data},
        {0x86, "", scte35},
        {0x15, "6a00", unknown},
    };
    for (const auto& [type, descriptors, kind] : cases)
        EXPECT_EQ(source(type, 0x30, from_hex(descriptors)).kind(), kind) << int{type} << " " << descriptors;
}

TEST(muxy_sources, are_limited_until_a_full_reset)
{
    muxy muxer;
    for (int round = 0; round < 2; ++round) {
        // There is room for ten audio or video sources and five private ones, and repeating a PID
        // is no obstacle. A source of unknown kind counts as private, hence the different result
        // for 0x15. The second round succeeds only if `reset(true)` has given all places back.
        for (int i = 0; i < 10; ++i) ASSERT_EQ(muxer.add_source(aac_source), muxy::add_result::added);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(muxer.add_source(cue_source), muxy::add_result::added);
        EXPECT_EQ(muxer.add_source(aac_source), muxy::add_result::failed);
        EXPECT_EQ(muxer.add_source(source(0x15, 0x40)), muxy::add_result::no_private_room);
        muxer.reset(true);
        EXPECT_FALSE(muxer.push_frame(audio_pid, sample({1})));
    }
}

TEST(muxy_sources, video_buffer_limit_follows_profile_and_level)
{
    // Profile, level and the buffer size in whole packets. For profile 100 at level 41 the
    // standard allows 62500 units of 1250 bits: 78125000 / 1504 = 51944.8, cut to 51944.
    const std::tuple<int, int, unsigned> cases[] = {{66, 10, 116},     {100, 41, 51'944}, {110, 51, 478'723},
                                                    {122, 22, 10'638}, {100, 9, 11'635},  {88, 30, 8311}};
    for (const auto& [profile, level, packets] : cases) {
        muxy_video_es video;
        video.init(
            {.level = static_cast<std::uint16_t>(level), .profile = static_cast<std::uint16_t>(profile)});
        EXPECT_EQ(video.cpb_limit(), packets) << profile << " " << level;
    }
}

TEST(muxy_tables, list_video_then_audio_then_private_sources)
{
    const bytes opus = from_hex("05044f707573 7f028002");
    // Given in the reverse of the order in which the table has to list them.
    test_muxer muxer({cue_source, source(6, audio_pid, opus), h264_source});

    // A table that would be too long leaves the previous one, and its PCR PID, in force.
    muxer.add_source(source(6, 0x24, long_descriptors(10)));
    const log_capture log;
    // Asks for another PCR PID as well. The table checked below still names the video PID, so a
    // failed call may change nothing.
    EXPECT_FALSE(muxer.generate_pmt(pmt_pid, audio_pid));
    EXPECT_TRUE(log.contains("section length exceeding 1021 bytes (private #1)"));

    muxer.push(video_pid, idr_frame, 0, 0);
    ASSERT_TRUE(muxer.init(low_latency));
    muxer.read();
    const std::vector<bytes> packets = split_packets(muxer.output);
    EXPECT_EQ(packets.at(0), section_packets(0, section({}, from_hex("0001 e020"))));
    const bytes body = join({from_hex("e021 f006 050443554549"), es_entry(0x1B, video_pid),
                             es_entry(6, audio_pid, opus), es_entry(0x86, private_pid)});
    EXPECT_EQ(packets.at(1), section_packets(pmt_pid, section({.table_id = 2}, body)));
}

TEST(muxy_tables, a_copied_pmt_goes_out_packet_by_packet_and_a_replacement_from_its_start)
{
    muxy_pmt_es table;
    // The first packet holds 183 bytes after the pointer field, the others 184. So 183 and 367
    // fill one and two packets exactly, and one byte more needs another packet. 2023 is 183 + 10 *
    // 184, the largest section that is accepted.
    for (const std::size_t size : {368, 367, 184, 183, 2023}) {
        const bytes content = random_bytes(size);
        ASSERT_TRUE(table.set_section(content, pmt_pid));
        const ts_packet& first = table.get_pmt();
        // The continuity counter runs on from one table to the next, so the expected packets start
        // with the counter of the first one sent.
        const bytes expected = section_packets(pmt_pid, content, ts_get_continuity_counter(first.data()));
        bytes sent(first.begin(), first.end());
        while (sent.size() < expected.size()) std::ranges::copy(table.get_pmt(), std::back_inserter(sent));
        EXPECT_EQ(sent, expected) << size;
        // This starts the table once more, so the next section replaces one that is partly sent
        // whenever it needs several packets.
        EXPECT_TRUE(ts_get_pusi(table.get_pmt().data())) << size;
    }
    EXPECT_FALSE(table.set_section(bytes(2024), pmt_pid));
    table.set_section(bytes(15), pmt_pid);
    // `set_section` does not look into the content, as the random bytes above show, but moving the
    // PCR PID fails on 15 zero bytes.
    EXPECT_FALSE(table.fix_pcr_pid_in_section(video_pid));
}

TEST(muxy_tables, a_shorter_pmt_replaces_a_longer_one_in_the_middle_of_sending_it)
{
    test_muxer muxer({h264_source});
    // 300 bytes take two packets, 183 and 117. The read stops between them, because the clock
    // waits for another picture.
    ASSERT_TRUE(muxer.set_pmt(random_bytes(300), pmt_pid));
    muxer.push(video_pid, p_frame, 100'000, 100'000);
    ASSERT_TRUE(muxer.init(constant_rate));
    muxer.read();
    ASSERT_EQ(muxer.slots_of(pmt_pid).size(), 1u) << "one of the two packets has gone";

    const bytes shorter = random_bytes(100);
    ASSERT_TRUE(muxer.set_pmt(shorter, pmt_pid));
    muxer.output.clear();
    muxer.finish(200'000);
    // A second goes by, in which the table is due every 0.4 s.
    const std::vector<bytes> sent = payload_units(muxer.output, pmt_pid);
    ASSERT_EQ(sent.size(), 2u);
    // Byte 0 is the pointer field, and what follows the 100 bytes is padding.
    for (const bytes& table : sent) EXPECT_EQ(bytes(table.begin() + 1, table.begin() + 101), shorter);
}

TEST(muxy_init, moves_a_stand_alone_pcr_to_a_source_in_low_latency_mode)
{
    constexpr std::uint16_t own_pid = 0x99;
    muxy::options options = low_latency;
    options.pcr_pid = own_pid;
    for (const bool copied : {false, true}) {
        test_muxer muxer({aac_source}, own_pid);
        if (copied) muxer.set_pmt(pmt(own_pid, es_entry(0x0F, audio_pid)), pmt_pid);
        muxer.push(audio_pid, {1}, 90'000);
        ASSERT_TRUE(muxer.init(options));
        // The first init has already moved the PCR in the table to the audio PID, while the
        // options still name 0x99. The second init must accept that pair instead of refusing it as
        // a mismatch.
        muxer.reset(false);
        ASSERT_TRUE(muxer.init(options)) << "the same options serve after a reset";

        ASSERT_THAT(muxer.read(), ElementsAre(0, pmt_pid, audio_pid));
        EXPECT_EQ(split_packets(muxer.output)[1],
                  section_packets(pmt_pid, pmt(audio_pid, es_entry(0x0F, audio_pid))));
        EXPECT_EQ(ts_get_pcr(muxer.packet(2)).value().base, 90'000u - 4500)
            << "audio alone is buffered for 50 ms";
    }
}

TEST(muxy_init, says_what_is_missing_and_can_be_repeated)
{
    muxy muxer;
    // Each call supplies what the one before lacked, so the order of the checks in init matters
    // here. A refused init leaves the muxer stopped and must not spoil a later attempt.
    const auto refuses = [&](const muxy::options& options, const char* text) {
        const log_capture log;
        EXPECT_FALSE(muxer.init(options)) << text;
        EXPECT_TRUE(log.contains(text)) << text;
        EXPECT_TRUE(muxer.read_data(nullptr, 1).stopped) << text;
    };
    refuses({}, "target bitrate is 0");
    refuses(constant_rate, "PAT not generated/copied");
    muxer.generate_pat(pmt_pid, 1);
    refuses(constant_rate, "PMT not generated/copied");
    // A copied table satisfies this check before there is any source.
    muxer.set_pmt(pmt(video_pid, {}), pmt_pid);
    refuses({.target_bitrate = 1}, "failed to init muxy, pcr_pid=0");
    refuses(constant_rate, "please add at least one video stream");
    refuses(low_latency, "video/audio not configured");
    muxer.add_source(h264_source);
    muxer.generate_pmt(pmt_pid, video_pid);
    refuses({.target_bitrate = 1, .pcr_pid = audio_pid}, "is different than pcr_pid (34)");
    refuses(constant_rate, "no frames in buffer");

    // A time of 0 is a valid time and not a missing one.
    muxer.push_frame(video_pid, sample(idr_frame, {.pts = 0}));
    EXPECT_TRUE(muxer.init(constant_rate)) << "a PTS serves where there is no DTS";
}

TEST(media_samples, holds_600_and_keeps_their_order_between_two_threads)
{
    media_samples queue(0);
    const auto numbered = [](int number) { return sample({1}, {.pts = number}); };
    for (int i = 0; i < 600; ++i) {
        // True when one place is left, that is with 599 samples queued.
        ASSERT_EQ(queue.almost_full(), i == 599);
        ASSERT_TRUE(queue.push_sample(numbered(i)));
    }
    EXPECT_FALSE(queue.push_sample(numbered(600)));
    EXPECT_EQ(std::tuple(queue.size(), queue.overflows(), queue.first_timestamp()), std::tuple(600u, 1, 0));

    constexpr int total = 5000;
    // One thread pushes and the other takes, so the 600 places are used again several times. A
    // refused push is repeated with the same number and loses nothing.
    std::thread producer([&] {
        for (int i = 600; i < total; ++i)
            while (!queue.push_sample(numbered(i))) std::this_thread::yield();
    });
    for (int i = 0; i < total; ++i) {
        while (queue.empty()) std::this_thread::yield();
        // EXPECT rather than ASSERT: an early return would destroy the running thread object,
        // which ends the whole program.
        EXPECT_EQ(queue.get_sample()->pts(), i);
    }
    producer.join();
    queue.clear();
    EXPECT_FALSE(queue.peek_timestamp(false) || queue.first_timestamp() || queue.get_sample());
}

}  // namespace
}  // namespace vemo::test
