// The examples, run as a new user would against a receiver: their usage, the input that they refuse before
// anything goes out, what they say when the server goes away, and what their exit status says of a stream.

#include "end_to_end/host.h"
#include "support/process.h"
#include "support/rig/lossy_link.h"
#include "support/temp_dir.h"
#include "support/ts_builders.h"
#include "support/wait.h"

#include <gmock/gmock.h>

#include <regex>

namespace vemo::test {
namespace {

using testing::HasSubstr;

const std::string send_ts = VEMO_SEND_TS;
const std::string send_frames = VEMO_SEND_FRAMES;
const std::string upload = VEMO_UPLOAD;

/// One AAC frame of `size` bytes, header included: 44.1 kHz, stereo.
bytes adts_frame(std::size_t size)
{
    bytes frame = {0xFF,
                   0xF1,
                   0x50,
                   static_cast<std::uint8_t>(0x80 | (size >> 11 & 3)),
                   static_cast<std::uint8_t>(size >> 3),
                   static_cast<std::uint8_t>((size & 7) << 5 | 0x1F),
                   0xFC};
    frame.resize(size, 0x21);
    return frame;
}

/// Files of each kind, which the examples take or refuse for what they start with. They last 10 s.
struct inputs {
    temp_dir directory;
    std::string stream = directory.write("clip.ts", rig::synthetic_stream(100));
    std::string random = directory.write("random.bin", random_bytes(100'000));
    std::string empty = directory.write("empty.ts", "");
    std::string video = write_frames("video.h264", 250, [](int) {
        return join(
            {from_hex("00000001 09f0 00000001 6742c01e 000001 68ce3c80 000001 65"), random_bytes(500)});
    });
    std::string audio = write_frames("audio.aac", 431, [](int) { return adts_frame(200); });

    template <class Frame>
    std::string write_frames(const std::string& name, int count, Frame frame) const
    {
        bytes all;
        for (int i = 0; i < count; ++i) all = join({all, frame(i)});
        return directory.write(name, all);
    }
};

struct usage_case {
    std::string arguments;
    int status;
    std::string message;
};

TEST(examples, print_their_usage_on_stdout_and_succeed_when_asked)
{
    for (const std::string& program : {send_ts, send_frames, upload})
        for (const char* option : {" --help", " -h"}) {
            std::string output;
            EXPECT_NO_THROW(output = run(program + option + " 2>/dev/null"));
            EXPECT_THAT(output, testing::StartsWith("usage: " + program + " ")) << program << option;
        }
}

TEST(examples, refuse_what_they_cannot_send_and_say_why_before_anything_goes_out)
{
    const inputs files;
    rig::receiver server;
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const usage_case cases[] = {
        {send_ts + " " + files.random + " " + address + " cam1 4M", 1,
         "random.bin: no transport stream: byte 0 is 0x"},
        {send_ts + " " + files.empty + " " + address + " cam1 4M", 1, "empty.ts: is empty"},
        {send_ts + " " + files.stream + " " + address + " cam1 10527", 2,
         "BITRATE \"10527\" is not a bitrate"},
        {send_ts + " " + files.stream + " 127.0.0.1 cam1 4M", 2, "HOST:PORT \"127.0.0.1\" has no port"},
        {send_frames + " " + files.audio + " 25 " + files.video + " " + address + " cam1", 1,
         "audio.aac: holds AAC audio where H.264 video belongs: are the two files swapped?"},
        {send_frames + " " + files.video + " 25 " + files.video + " " + address + " cam1", 1,
         "video.h264: holds video where AAC audio belongs"},
        {send_frames + " " + files.random + " 25 " + files.audio + " " + address + " cam1", 1,
         "random.bin: no H.264 video in Annex B form"},
        {send_frames + " " + files.video + " 25 " + files.random + " " + address + " cam1", 1,
         "random.bin: no AAC audio with ADTS headers"},
        {send_frames + " " + files.video + " 0x19 " + files.audio + " " + address + " cam1", 2,
         "FRAME_RATE \"0x19\" is no decimal number"},
        {send_frames + " " + files.video + " 1e1 " + files.audio + " " + address + " cam1", 2,
         "FRAME_RATE \"1e1\" is no decimal number"},
        {upload + " " + files.stream + " " + address + " /clips 11359", 2,
         "BITRATE \"11359\" is not a bitrate"},
        {upload + " " + files.stream + " 127.0.0.1 /clips 20M", 2, "HOST:PORT \"127.0.0.1\" has no port"},
        {upload + " " + files.directory.path().string() + "/missing.bin " + address + " /clips 20M", 1,
         "missing.bin: No such file or directory\n"},
        {upload + " " + files.directory.path().string() + " " + address + " /clips 20M", 1,
         "is not a regular file"},
    };
    for (const usage_case& each : cases) {
        process example(each.arguments);
        EXPECT_EQ(example.wait(), each.status) << each.arguments << "\n" << example.output();
        EXPECT_THAT(example.output(), HasSubstr(each.message));
        EXPECT_EQ(server.recorded().sessions.size(), 0u) << each.arguments;
    }
}

struct streaming_case {
    const char* name;
    std::string (*command)(const inputs& files, const std::string& address);
};

using streaming_example = testing::TestWithParam<streaming_case>;

TEST_P(streaming_example, names_the_error_that_ended_the_session)
{
    const inputs files;
    rig::receiver server;
    process example(GetParam().command(files, "127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(server.wait_for_bytes(1)) << example.output();

    constexpr std::uint32_t authentication = 8;
    server.send(rig::make_disconnect(authentication));
    EXPECT_EQ(example.wait(), 1);
    EXPECT_THAT(example.output(), HasSubstr("the stream failed: VEMO_ERROR_AUTHENTICATION (" +
                                            std::to_string(VEMO_ERROR_AUTHENTICATION) + ")\n"));
}

TEST_P(streaming_example, says_when_the_server_has_been_silent_for_three_seconds)
{
    const inputs files;
    rig::receiver server;
    process example(GetParam().command(files, "127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(server.wait_for_bytes(1)) << example.output();
    ASSERT_TRUE(wait_until([&] { return example.output().find("on the wire") != std::string::npos; }))
        << "a report is printed first\n"
        << example.output();

    // send_frames tells it in its line of each second, which may come when the silence is a little longer.
    server.set_silent(true);
    const std::regex silence("\\n[ .0-9]+s  .*no report from the server for [34] s\\n");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(example.output(), silence); }, 10s))
        << example.output();
}

TEST(examples, send_ts_fails_when_the_server_stays_silent_after_the_end)
{
    const inputs files;
    rig::receiver server;
    process example(send_ts + " " + files.stream + " 127.0.0.1:" + std::to_string(server.port()) +
                    " cam1 1M");
    ASSERT_TRUE(server.wait_for_bytes(1)) << example.output();
    server.set_silent(true);
    EXPECT_EQ(example.wait(), 1);
    EXPECT_THAT(
        example.output(),
        testing::ContainsRegex("No report from the server (has come|for [0-9]+ s, so it may lack the end)"));
}

struct ending_case {
    const char* name;
    rig::impairment path;
    int status;
    std::string last_line;
};

// A script can tell a stream with packets lost for good from one whose losses were all repaired.
TEST(examples, send_ts_exits_with_3_only_when_the_last_report_counts_packets_lost_for_good)
{
    // 2 s at 4 Mbit/s.
    const temp_dir directory;
    const std::string clip = directory.write("clip.ts", rig::synthetic_stream(760));
    const ending_case cases[] = {
        {"a bottleneck of half the stream's rate",
         {.bitrate = 2'000'000},
         3,
         "repaired and [1-9][0-9]* lost\\.\n$"},
        {"a tenth lost each way, all repaired", {.loss = 0.1, .delay = 25ms}, 0, "repaired and 0 lost\\.\n$"},
    };
    for (const ending_case& each : cases) {
        SCOPED_TRACE(each.name);
        rig::receiver server;
        rig::link_settings rules = rig::link_settings::both_ways(each.path);
        rules.to_sender.bitrate = 0;
        const rig::lossy_link link(server.local(), rules);
        process example(send_ts + " " + clip + " 127.0.0.1:" + std::to_string(link.port()) + " cam1 4M");
        EXPECT_EQ(example.wait(), each.status) << example.output();
        EXPECT_THAT(example.output(),
                    testing::ContainsRegex("In the end the receiver counts [0-9]+ packets dropped "
                                           "by the network, [0-9]+ " +
                                           each.last_line));
    }
}

INSTANTIATE_TEST_SUITE_P(, streaming_example,
                         testing::Values(streaming_case{"send_ts",
                                                        [](const inputs& files, const std::string& address) {
                                                            return send_ts + " " + files.stream + " " +
                                                                   address + " cam1 100k";
                                                        }},
                                         streaming_case{"send_frames",
                                                        [](const inputs& files, const std::string& address) {
                                                            return send_frames + " " + files.video + " 25 " +
                                                                   files.audio + " " + address + " cam1";
                                                        }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vemo::test
