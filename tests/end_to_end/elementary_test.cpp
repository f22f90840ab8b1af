// Frames and splice cues go in through vemo.h, and ffmpeg judges what the receiver gets.

#include <gmock/gmock.h>

#include "end_to_end/host.h"
#include "support/media_clip.h"
#include "support/process.h"
#include "support/tcp_peer.h"
#include "support/temp_dir.h"
#include "support/ts_builders.h"
#include "support/wait.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;

// The tests look for each kind of data on a fixed PID of the received transport stream: pes_frames
// and payload_units filter by these, and the program check expects the PCR on one of the first
// two.
constexpr unsigned video_pid = 33;
constexpr unsigned audio_pid = 34;
constexpr unsigned cue_pid = 35;
// The section that the receiver should get for `cancel`, in the lower-case hexadecimal that
// cues_in is compared in. The two constants describe one cue, so a change to either needs the
// other changed too.
constexpr const char* cancel_of_event_1 = "fc301600000000000000fff0050500000001ff0000b5e88396";
constexpr vemo_splice_insert cancel{.splice_event_id = 1, .splice_event_cancel_indicator = 1};

// Marks the end of a clip in the received bytes. It must differ from 0xFF, with which transport
// packets are stuffed, or before_filler could take stuffing for the filler frame.
constexpr std::uint8_t filler = 0xEE;

/// The packets in front of the filler frame; no result when the stream does not hold it.
std::optional<bytes> before_filler(bytes stream)
{
    // A run of 64 fits well inside one packet's payload, so the packet headers that cut up the
    // 2000 bytes of filler do not hide it. A clip with such a run of its own would be cut there.
    const auto found = std::ranges::search_n(stream, 64, filler);
    if (found.empty()) return std::nullopt;
    // Rounds down to a whole packet, since the one in which the run begins also carries the
    // headers of the filler frame. A run found at byte 1000 leaves 1000 / 188 = 5 packets, 940
    // bytes.
    stream.resize((found.begin() - stream.begin()) / 188 * 188);
    return stream;
}

/// One stream of a host: the plain one, or one of a multiplexed connection.
struct frame_feed {
    // Borrowed: the feed never opens or closes it, so the host has to outlive the feed.
    stream_handle* handle = nullptr;
    // Empty for a plain stream. Index 0 is a real multiplexed stream, so it cannot stand for
    // "none".
    std::optional<std::int32_t> index;

    vemo_result send(const coded_frame& frame) const
    {
        const auto size = static_cast<std::int32_t>(frame.data.size());
        // The two calls take their arguments in different orders: the multiplexed one has the
        // video flag last, the plain one has it before the times. A mix-up would still compile, as
        // bool and integers convert to each other.
        return index ? vemo_send_multiplexed_frame(handle, *index, frame.data.data(), size, frame.pts,
                                                   frame.dts, frame.video)
                     : vemo_send_elementary_frame(handle, frame.data.data(), size, frame.video, frame.pts,
                                                  frame.dts);
    }

    /// Sends the clip, and a filler frame that pushes its end out.
    void send_all(const media_clip& clip) const
    {
        // The filler has to belong to a kind of stream that the clip has, so it is sound when the
        // clip has no picture.
        const bool video = std::ranges::any_of(clip.frames, &coded_frame::video);
        // 3600 ticks of the 90 kHz clock are 40 ms, so the filler comes after the last frame in
        // decoding order. The clip must hold at least one frame.
        const std::int64_t end = clip.frames.back().decoding_time() + 3600;
        for (const coded_frame& frame : clip.frames) EXPECT_EQ(send(frame), VEMO_OK);
        EXPECT_EQ(send({.video = video, .pts = end, .dts = end, .data = bytes(2000, filler)}), VEMO_OK);
    }

    /// Sends the clip and returns what arrives of it.
    bytes deliver(const media_clip& clip, rig::receiver& server) const
    {
        // Everything received so far is read again at each look, until the filler shows that the
        // clip before it is complete. Frames sent earlier on the same stream are therefore part of
        // the result too.
        send_all(clip);
        std::optional<bytes> stream;
        EXPECT_TRUE(wait_until([&] {
            // The receiver keeps a plain stream under index 0.
            stream = before_filler(server.payload(index.value_or(0)));
            return stream.has_value();
        }));
        // After a timeout, which has already been recorded as a failure, the caller gets an empty
        // stream and goes on to its own checks.
        return stream.value_or(bytes{});
    }
};

/// The cues that ffprobe finds, in hexadecimal.
std::vector<std::string> cues_in(const bytes& stream)
{
    const temp_dir directory;
    std::vector<std::string> cues;
    const std::string path = directory.write("cues.ts", stream);
    // The raw data output puts the payloads end to end and loses their boundaries, which is why
    // the sizes are asked of ffprobe below.
    run("ffmpeg -v error -nostdin -i " + path + " -map 0:d -c copy -f data " + directory.file("cues"));
    const bytes all = read_file(directory.file("cues"));
    std::size_t at = 0;
    // Cuts the joined payloads by packet size. Sizes of 25, 1566 and 25 give cues that start at
    // bytes 0, 25 and 1591.
    for (const std::string& size : ffprobe(stream, "-select_streams d -show_entries packet=size")) {
        cues.push_back(to_hex(std::span(all).subspan(at, std::stoul(size))));
        at += std::stoul(size);
    }
    return cues;
}

// Use this in place of host::open for a multiplexed connection. It changes the host's own
// configuration, because the library refuses such an open while auto_reconnect is on.
vemo_result open_multiplexed(host& sender, std::int32_t max_streams = 0)
{
    sender.config.auto_reconnect = 0;
    return vemo_open_multiplexed_stream(nullptr, max_streams, &sender.handle, sender.config);
}

// The codecs given to the library have to match what `options` makes ffmpeg encode, with the NONE
// value for a kind that the clip lacks.
struct codec_case {
    // Becomes part of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char* name;
    std::string options;
    std::int32_t video_codec;
    std::int32_t audio_codec;
    // Where the clip's times begin, in 90 kHz ticks; it may be negative.
    std::int64_t start;
};

using elementary_codecs = testing::TestWithParam<codec_case>;

TEST_P(elementary_codecs, arrive_as_they_were_given)
{
    const media_clip clip = encode_clip(GetParam().options, GetParam().start);
    rig::receiver server;
    host sender(server.local());
    // The codecs and the elementary mode are settled by the configuration passed to the open, so
    // they are set before it.
    sender.config.elementary = 1;
    sender.config.video_codec = GetParam().video_codec;
    sender.config.audio_codec = GetParam().audio_codec;
    ASSERT_EQ(sender.open(), VEMO_OK);

    const bytes stream = frame_feed{sender.handle}.deliver(clip, server);
    expect_plays_like(stream, clip);
    // The clock reference travels with the video, and moves to the audio PID when there is no
    // video.
    const unsigned pcr_pid = GetParam().video_codec == VEMO_VIDEO_NONE ? audio_pid : video_pid;
    // The empty stream section keeps ffprobe from printing the streams, so one line is left:
    // program 1, its map on PID 32 and the PCR PID, "1,32,33" with video.
    EXPECT_THAT(ffprobe(stream, "-show_entries program=program_num,pmt_pid,pcr_pid:stream="),
                ElementsAre("1,32," + std::to_string(pcr_pid)));
}

// 45,000 ticks are half a second, so a clip longer than that runs across the point where time
// stamps start again from 0.
constexpr std::int64_t before_wrap = timestamp_wrap - 45'000;

// The starts vary along with the codecs: at 0, at 10 s (900,000 ticks), 80 ms below zero (-7200),
// and just before the wrap.
INSTANTIATE_TEST_SUITE_P(
    , elementary_codecs,
    testing::Values(
        codec_case{"h264_aac_across_the_wrap", h264_video + aac_audio, VEMO_VIDEO_H264, VEMO_AUDIO_AAC,
                   before_wrap},
        codec_case{"h264_opus", h264_video + opus_audio, VEMO_VIDEO_H264, VEMO_AUDIO_OPUS, 900'000},
        codec_case{"hevc_aac_from_below_zero", hevc_video + aac_audio, VEMO_VIDEO_HEVC, VEMO_AUDIO_AAC,
                   -7200},
        codec_case{"hevc_opus_across_the_wrap", hevc_video + opus_audio, VEMO_VIDEO_HEVC, VEMO_AUDIO_OPUS,
                   before_wrap},
        codec_case{"h264_alone", h264_video + no_audio, VEMO_VIDEO_H264, VEMO_AUDIO_NONE, 0},
        codec_case{"aac_alone", no_video + aac_audio, VEMO_VIDEO_NONE, VEMO_AUDIO_AAC, before_wrap},
        codec_case{"opus_alone", no_video + opus_audio, VEMO_VIDEO_NONE, VEMO_AUDIO_OPUS, 900'000}),
    [](const auto& info) { return info.param.name; });

TEST(elementary, plays_over_tcp_and_tells_the_host_when_the_server_resets)
{
    const media_clip clip = encode_clip(h264_video + aac_audio);
    tcp_peer server;
    host sender(rig::endpoint{.port = server.port()});
    sender.config.protocol = VEMO_PROTOCOL_TCP;
    sender.config.elementary = 1;
    ASSERT_EQ(sender.open(), VEMO_OK);
    const frame_feed feed{sender.handle};
    feed.send_all(clip);

    // Read by its exact length, so that the next read begins at the first transport packet, which
    // follows the blank line directly.
    const std::string request = "POST /cam1 HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(server.read(request.size()), request);
    bytes stream;
    // Looks for the filler after each packet and stops at the first sign of it, since a further
    // read could wait for bytes that never come.
    while (!before_filler(stream)) {
        const std::string packet = server.read(188);
        // An empty read means that no more is coming; without this the loop would never end.
        ASSERT_FALSE(packet.empty());
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    expect_plays_like(*before_filler(stream), clip);

    server.reset();
    // A reset need not show in the first send after it, so frames are sent until one is refused.
    EXPECT_TRUE(wait_until([&] { return feed.send(clip.frames.front()) == VEMO_ERROR_NOT_CONNECTED; }));
}

TEST(elementary, a_frame_that_the_muxer_drops_is_no_failure_but_gives_an_error_line)
{
    rig::receiver server;
    host sender(server.local());
    sender.config.elementary = 1;
    ASSERT_EQ(sender.open(), VEMO_OK);
    const frame_feed feed{sender.handle};
    const coded_frame audio{.pts = 0, .data = bytes(10)};
    const coded_frame video{.video = true, .pts = 0, .data = bytes(10)};
    // Made after the open, so that lines logged by the open are not counted.
    library_log errors(VEMO_LOG_ERROR);
    // The argument is evaluated first, so the send is over when its lines are counted. Clearing
    // them afterwards makes each count that of one call alone.
    const auto errors_of = [&](vemo_result result) {
        EXPECT_EQ(result, VEMO_OK);
        const auto count = static_cast<int>(errors.lines().size());
        errors.clear();
        return count;
    };

    // No picture has come yet, so the sound waits in a queue. It takes 600 frames without
    // complaint, and the next one is dropped with an error line.
    for (int count = 0; count < 600; ++count) EXPECT_EQ(errors_of(feed.send(audio)), 0);
    EXPECT_EQ(errors_of(feed.send(audio)), 1) << "its queue is full";
    EXPECT_EQ(errors_of(feed.send({.video = true, .data = bytes(10)})), 1) << "it has no time to start from";
    // The first picture with a time is taken. The calls before it depend on the muxer not having
    // started, so their order matters.
    EXPECT_EQ(errors_of(feed.send(video)), 0);
    EXPECT_EQ(errors_of(feed.send({.video = true, .pts = 3600, .data = bytes(2 << 20)})), 1) << "too long";
    // scte35 was not set in the configuration, so the cue is dropped like a frame: VEMO_OK and an
    // error line.
    EXPECT_EQ(errors_of(vemo_inject_scte35(sender.handle, cancel)), 1) << "the stream has no such source";
}

TEST(elementary, each_cue_arrives_once_and_the_largest_whole)
{
    // 255 components are the most that the 8-bit count can give. Each has its own tag and time, so
    // one that is lost or misplaced changes the bytes.
    vemo_splice_insert largest{
        .splice_event_id = 2, .duration_flag = 1, .component_count = 255, .duration = 3};
    bytes command = from_hex("00000002 7f 2f ff");
    // The bound has to stay below 256: an 8-bit counter would wrap to 0 and the loop would never
    // end.
    for (std::uint8_t i = 0; i < 255; ++i) {
        largest.component_tag[i] = i;
        largest.component_splice_time[i] = {1, i};
        // Six bytes a component: its tag, then a time whose first byte, 0xFE, says that a time is
        // given and holds the highest of its 33 bits as 0.
        command = join({command, {i, 0xFE, 0, 0, 0, i}});
    }
    // The two lengths depend on the component count. The command has 7 + 255 * 6 = 1537 bytes
    // here, and with the 9 that follow it makes 1546, or 0x60a. The section length, 0x61b or 1563,
    // counts all behind its own field, the 4 bytes of checksum included, so the section has 1566
    // bytes.
    const bytes content =
        join({from_hex("fc361b 00 0000000000 00 fff60a 05"), command, from_hex("7e00000003 00000000 0000")});

    media_clip clip = encode_clip(h264_video + aac_audio);
    rig::receiver server;
    host sender(server.local());
    sender.config.elementary = sender.config.scte35 = 1;
    ASSERT_EQ(sender.open(), VEMO_OK);
    const frame_feed feed{sender.handle};

    // No frame has been sent yet, so this cue has to be kept until there is a stream to put it in,
    // and it is expected first.
    EXPECT_EQ(vemo_inject_scte35(sender.handle, cancel), VEMO_OK) << "before the muxer has started";
    // The clip is split after 20 frames so that two cues fall in the middle of it. It has to be
    // longer than that, as send_all needs a last frame.
    media_clip rest{.frames = {clip.frames.begin() + 20, clip.frames.end()}};
    for (const coded_frame& frame : std::span(clip.frames).first(20)) ASSERT_EQ(feed.send(frame), VEMO_OK);
    EXPECT_EQ(vemo_inject_scte35(sender.handle, largest), VEMO_OK);
    // Follows the largest cue at once, so a cue that cut into the packets of another or overtook
    // it would show.
    EXPECT_EQ(vemo_inject_scte35(sender.handle, cancel), VEMO_OK);
    const bytes stream = feed.deliver(rest, server);

    EXPECT_THAT(cues_in(stream),
                ElementsAre(cancel_of_event_1, to_hex(with_crc(content)), cancel_of_event_1));
    // The largest cue needs at least nine packets, as eight carry at most 8 * 184 = 1472 bytes,
    // yet it has to count as one unit.
    EXPECT_EQ(payload_units(stream, cue_pid).size(), 3u);
    // Compared with the whole clip: the stream also holds the 20 frames sent before `rest`, and
    // the cues must not have disturbed them.
    expect_plays_like(stream, clip);
}

TEST(elementary, frames_survive_a_reconnect_and_are_released_once_when_accepted)
{
    rig::receiver server;
    host sender(server.local());
    std::vector<void*> released;
    sender.config.elementary = sender.config.scte35 = 1;
    sender.config.compressed = 0;
    sender.config.custom_memory_param = &released;
    // The lambda captures nothing, and finds the list through custom_memory_param.
    sender.config.custom_memory = [](void* data, std::uint32_t, void* list) {
        static_cast<std::vector<void*>*>(list)->push_back(data);
    };
    ASSERT_EQ(sender.open(), VEMO_OK);

    // The same buffer is sent every time and just its times move on, so all the releases should
    // name one address.
    coded_frame frame{.video = true, .pts = 0, .data = random_bytes(3000)};
    std::size_t accepted = 0;
    // Sends at the pace of the time stamps, 3600 ticks every 40 ms. The time moves on before the
    // send, so a refused frame uses up its time as well, and the gaps can be counted below.
    const auto send_next = [&] {
        std::this_thread::sleep_for(40ms);
        frame.dts = frame.pts += 3600;
        const bool ok = frame_feed{sender.handle}.send(frame) == VEMO_OK;
        accepted += ok;
        return ok;
    };
    ASSERT_TRUE(send_next() && send_next());
    ASSERT_EQ(vemo_inject_scte35(sender.handle, cancel), VEMO_OK);
    server.send(rig::make_disconnect(rig::disconnect_reason::stopped));
    ASSERT_TRUE(wait_until([&] { return !send_next(); }));
    // The refusal is expected not to lose the frame: this one has to be the first that the new
    // session brings.
    const std::int64_t first_refused = frame.pts;
    ASSERT_TRUE(wait_until(send_next));

    // The call that reconnects sends all that has waited, to the last byte.
    std::vector<coded_frame> frames;
    // The data are compared along with the time, because the last frame can be seen in part before
    // its end has arrived.
    ASSERT_TRUE(wait_until([&] {
        frames = pes_frames(server.payload(), video_pid);
        return !frames.empty() && frames.back().pts == frame.pts && frames.back().data == frame.data;
    }));
    EXPECT_EQ(frames.front().pts, first_refused);
    // No frame is missing or doubled. With the first refused at 18,000 and the last sent at
    // 28,800, that is 10,800 / 3600 + 1 = 4 frames.
    EXPECT_EQ(std::ssize(frames), (frame.pts - first_refused) / 3600 + 1);
    // One release for each accepted call and none for a refused one, although the refused frames
    // are delivered too.
    EXPECT_EQ(released, std::vector<void*>(accepted, frame.data.data()));
}

/// The checksums of the decoded pictures and sound of a file, each stream's in order, as "stream,checksum".
std::vector<std::string> decoded_frames(const std::string& path, const std::string& first_stream = "0")
{
    std::vector<std::string> frames;
    // Fields 1 and 6 of framemd5 are the stream and the checksum; the times are left out, as they
    // differ between a bare file and a received stream. The stable sort groups the lines by stream
    // and keeps the order within each.
    const std::string lines =
        run("ffmpeg -v error -nostdin -threads 1 -i " + path +
            " -map 0:v? -map 0:a? -f framemd5 - | grep -v '^#' | cut -d, -f1,6" + " | sort -s -t, -k1,1");
    std::istringstream input(lines);
    // With first_stream "1", a line "0,abc" becomes "1,abc", so that the sound of a file of its
    // own compares equal to the sound of the received stream.
    for (std::string line; std::getline(input, line);) {
        // An input that has a stream of its own is the second stream of the output.
        if (first_stream != "0" && line.starts_with("0,")) line = first_stream + line.substr(1);
        frames.push_back(line);
    }
    return frames;
}

using frames_example = testing::TestWithParam<int>;

TEST_P(frames_example, delivers_both_files_whole)
{
    const temp_dir directory;
    const std::string video = directory.file("video.h264");
    const std::string audio = directory.file("audio.aac");
    // Two seconds, with an end that fills no datagram and audio beyond the last picture.
    run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i anoisesrc=seed=1"
        " -threads 1 -t 2 -map 0:v -c:v libx264 -preset veryfast -bf 0 -x264-params aud=1:keyint=25 " +
        video + " -t 2.07 -map 1:a -ac 2 -c:a aac -b:a 128k " + audio);

    const std::string received = directory.file("received.ts");
    // The server ends after one session, so its exit can be waited for below.
    process server(std::string(VEMO_TEST_SERVER) + " --loss " + std::to_string(GetParam()) +
                   " --rtt 50 --sessions 1 --seconds 60 --quiet --output " + received);
    process example(std::string(VEMO_SEND_FRAMES) + " " + video + " 25 " + audio + " 127.0.0.1 " +
                    std::to_string(announced_port(server)) + " cam1");
    EXPECT_EQ(example.wait(), 0) << example.output();
    EXPECT_EQ(server.wait(), 0) << server.output();

    // Pictures first and sound behind them, the order into which decoded_frames sorts the received
    // file.
    std::vector<std::string> sent = decoded_frames(video);
    std::ranges::move(decoded_frames(audio, "1"), std::back_inserter(sent));
    const std::vector<std::string> arrived = decoded_frames(received);
    // Compared inside EXPECT_TRUE so that a failure prints how many frames came and how many were
    // right before the first difference, and not two long lists.
    EXPECT_TRUE(arrived == sent) << arrived.size() << " of " << sent.size() << " frames decoded, the first "
                                 << std::ranges::mismatch(arrived, sent).in1 - arrived.begin()
                                 << " of them right\n"
                                 << example.output() << server.output();
}

INSTANTIATE_TEST_SUITE_P(, frames_example, testing::Values(0, 10), [](const auto& info) {
    return "at_" + std::to_string(info.param) + "_percent_loss";
});

TEST(multiplexed, streams_fed_by_threads_of_their_own_stay_apart)
{
    const media_clip first = encode_clip(h264_video + aac_audio);
    const media_clip second = encode_clip(hevc_video + opus_audio, 5'000'000);
    const bytes packets = rig::synthetic_stream(40);
    rig::receiver server;
    host sender(server.local());
    ASSERT_EQ(open_multiplexed(sender), VEMO_OK);

    // Each stream is added while the earlier ones are running.
    std::int32_t index = -1;
    ASSERT_EQ(vemo_add_multiplexed_stream(sender.handle, "a", nullptr, &index, true,
                                          {VEMO_VIDEO_H264, VEMO_AUDIO_AAC}),
              VEMO_OK);
    ASSERT_EQ(index, 0);
    bytes first_stream;
    // The index is given as a literal because the thread runs while `index` is overwritten by the
    // next stream added. first_stream is declared before the thread, so it outlives it.
    std::jthread first_feeder([&] { first_stream = frame_feed{sender.handle, 0}.deliver(first, server); });

    // A stream of ready-made transport packets: it has no codecs, and its bytes should arrive
    // exactly as given.
    ASSERT_EQ(vemo_add_multiplexed_stream(sender.handle, "b", nullptr, &index, false, {}), VEMO_OK);
    std::jthread packet_feeder([&] {
        for (std::size_t at = 0; at < packets.size(); at += rig::unit_size)
            EXPECT_EQ(
                vemo_send_multiplexed_packet(sender.handle, 1, &packets[at], rig::unit_size, timestamp_now()),
                VEMO_OK);
    });

    ASSERT_EQ(vemo_add_multiplexed_stream(sender.handle, "c", nullptr, &index, true,
                                          {VEMO_VIDEO_HEVC, VEMO_AUDIO_OPUS, 2, 1}),
              VEMO_OK);
    EXPECT_EQ(vemo_inject_scte35_to_multiplexed_stream(sender.handle, index, cancel), VEMO_OK);
    const bytes second_stream = frame_feed{sender.handle, index}.deliver(second, server);
    // first_stream is written by that thread, so it may be read after the join and no earlier.
    first_feeder.join();

    expect_plays_like(first_stream, first);
    expect_plays_like(second_stream, second);
    // The cue was given to the third stream before its first frame, and has to arrive there once.
    EXPECT_THAT(cues_in(second_stream), ElementsAre(cancel_of_event_1));
    // This thread has not been joined, and its last packets may still be on their way, so the
    // comparison is repeated until it holds.
    EXPECT_TRUE(wait_until([&] { return server.payload(1) == packets; }));
    EXPECT_TRUE(server.wait_until(
        [](const rig::recording& seen) { return seen.session().added_streams.size() == 3; }));
}

TEST(multiplexed, no_stream_or_index_beyond_the_eighth_is_taken)
{
    rig::receiver server;
    host sender(server.local());
    int released = 0;
    sender.config.compressed = 0;
    sender.config.custom_memory_param = &released;
    sender.config.custom_memory = [](void*, std::uint32_t, void* count) { ++*static_cast<int*>(count); };
    // Asks for 20 streams, to show that the limit of eight holds all the same.
    ASSERT_EQ(open_multiplexed(sender, 20), VEMO_OK);

    // Indexes 0 to 7 are given out in order. The ninth call fails and sets the index to -1, so an
    // old value cannot be taken for a new stream.
    for (std::int32_t count = 0, index = 0; count < 9; ++count) {
        const vemo_result result =
            vemo_add_multiplexed_stream(sender.handle, "s", nullptr, &index, true, {VEMO_VIDEO_H264});
        EXPECT_EQ(std::pair(result, index),
                  (count < 8 ? std::pair<int, int>(VEMO_OK, count) : std::pair<int, int>(VEMO_ERROR, -1)));
    }
    const bytes packet = media_packet(100);
    // 8 is the first index past the end and 7 the last good one.
    for (const std::int32_t index : {-1, 8, 7}) {
        const vemo_result expected = index == 7 ? VEMO_OK : VEMO_INVALID_ARGUMENT;
        EXPECT_EQ(vemo_send_multiplexed_frame(sender.handle, index, packet.data(), 188, 0, 0, true),
                  expected);
        EXPECT_EQ(vemo_send_multiplexed_packet(sender.handle, index, packet.data(), 188, 0), expected);
    }
    ASSERT_TRUE(server.wait_for_bytes(packet.size()));
    EXPECT_EQ(server.payload(7), packet);
    // A bad index must not end up at the first stream.
    EXPECT_EQ(server.payload(0), bytes{});
    // Index 7 had one frame and one packet accepted. The four refused calls release nothing, so
    // that memory stays the caller's.
    EXPECT_EQ(released, 2);
}

TEST(elementary, calls_that_do_not_suit_the_stream_are_refused)
{
    rig::receiver server;
    host plain(server.local());
    host multiplexed(server.local());
    multiplexed.config.elementary = 1;
    // The refused open leaves the host usable: the same one is opened as a plain stream next.
    EXPECT_EQ(vemo_open_multiplexed_stream(nullptr, 0, &plain.handle, plain.config), VEMO_INVALID_ARGUMENT)
        << "auto_reconnect is on";
    ASSERT_EQ(plain.open(), VEMO_OK);
    ASSERT_EQ(open_multiplexed(multiplexed), VEMO_OK);

    // As long as the longest size passed below, so that call is refused for its length and not for
    // reading past the buffer.
    const bytes data(1401);
    std::int32_t index = 0;
    // The calls are made in the order of the list and all of them run, whatever the earlier ones
    // return. They cover null handles and pointers, bad sizes and indexes, and handles of the
    // wrong kind.
    const vemo_result results[] = {
        vemo_open_multiplexed_stream(nullptr, 0, nullptr, multiplexed.config),
        vemo_send_elementary_frame(nullptr, data.data(), 1, true, 0, 0),
        vemo_send_elementary_frame(plain.handle, data.data(), 1, true, 0, 0),
        vemo_send_elementary_frame(multiplexed.handle, nullptr, 1, true, 0, 0),
        vemo_send_elementary_frame(multiplexed.handle, data.data(), -1, true, 0, 0),
        vemo_inject_scte35(plain.handle, cancel),
        vemo_inject_scte35_to_multiplexed_stream(nullptr, 0, cancel),
        vemo_send_multiplexed_frame(plain.handle, 0, data.data(), 1, 0, 0, true),
        vemo_send_multiplexed_frame(multiplexed.handle, 1, data.data(), 1, 0, 0, true),
        vemo_send_multiplexed_frame(multiplexed.handle, 0, data.data(), 0, 0, 0, true),
        vemo_send_multiplexed_packet(plain.handle, 0, data.data(), 188, 0),
        vemo_send_multiplexed_packet(multiplexed.handle, 0, data.data(), 1401, 0),
        vemo_add_multiplexed_stream(plain.handle, "s", nullptr, &index, false, {}),
        vemo_add_multiplexed_stream(multiplexed.handle, nullptr, nullptr, &index, false, {}),
        vemo_add_multiplexed_stream(multiplexed.handle, "s", nullptr, nullptr, false, {}),
    };
    EXPECT_THAT(results, testing::Each(VEMO_INVALID_ARGUMENT));
}

}  // namespace
}  // namespace vemo::test
