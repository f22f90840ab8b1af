// What a careless host gets for values that vemo.h gives no meaning and for calls that do not suit their
// handle: each case with its result, and the error line that comes with it or the absence of one.

#include "end_to_end/upload_host.h"
#include "support/media_clip.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <span>

namespace vemo::test {
namespace {

using testing::AllOf;
using testing::AnyOf;
using testing::Contains;
using testing::Each;

struct expectation {
    const char* what;
    std::function<vemo_result()> call;
    vemo_result result;
    const char* line;  ///< Part of the error line; null when there must be none.
};

void expect_each(std::span<const expectation> cases)
{
    library_log log(VEMO_LOG_ERROR);
    for (const expectation& each : cases) {
        log.clear();
        EXPECT_EQ(log.open_past_taken_ports(each.call), each.result) << each.what;
        if (each.line)
            EXPECT_TRUE(log.contains(each.line)) << each.what << ": no \"" << each.line << "\" in\n"
                                                 << log.text();
        else
            EXPECT_EQ(log.text(), "") << each.what;
    }
}

using change = std::function<void(vemo_stream_config&)>;
/// Looks at the session that the server has accepted.
using check = std::function<void(const rig::session_record&)>;

vemo_result open_changed(const rig::receiver& server, const change& edit, const check& look = {})
{
    host sender(server.local());
    edit(sender.config);
    const vemo_result result = sender.open();
    if (result == VEMO_OK && look) look(server.session());
    return result;
}

vemo_result open_async_changed(const rig::receiver& server, const change& edit)
{
    host sender(server.local());
    sender.config.auto_reconnect = 0;
    edit(sender.config);
    return vemo_open_stream_async([](std::int32_t, vemo_result, void*, void*) {}, nullptr, nullptr,
                                  &sender.handle, sender.config);
}

/// Sends a clip of H.264 and AAC to an elementary stream whose codecs are both 99, and looks at what arrives.
vemo_result open_elementary_with_codec_99(rig::receiver& server)
{
    const media_clip clip = encode_clip(h264_video + aac_audio);
    host sender(server.local());
    sender.config.elementary = 1;
    sender.config.video_codec = sender.config.audio_codec = 99;
    const vemo_result result = sender.open();
    for (const coded_frame& frame : clip.frames)
        EXPECT_EQ(vemo_send_elementary_frame(sender.handle, frame.data.data(), std::ssize(frame.data),
                                             frame.video, frame.pts, frame.dts),
                  VEMO_OK);
    EXPECT_TRUE(server.wait_for_bytes(clip.transport_stream.size() / 2));
    // The program lists its streams once more.
    EXPECT_THAT(ffprobe(server.payload(), "-show_entries stream=codec_name"),
                AllOf(Contains("h264"), Contains("aac"), Each(AnyOf("h264", "aac"))));
    return result;
}

TEST(refusal, of_stream_values_without_a_meaning_and_what_the_others_become)
{
    rig::receiver server;
    const auto opened = [&](change edit, check look = {}) {
        return [&server, edit, look] { return open_changed(server, edit, look); };
    };
    const check single = [](const rig::session_record& seen) { EXPECT_FALSE(seen.request.bonded()); };
    const expectation cases[] = {
        {"protocol 2 is UDP", opened([](auto& c) { c.protocol = 2; }), VEMO_OK, nullptr},
        {"protocol 99 is UDP", opened([](auto& c) { c.protocol = 99; }), VEMO_OK, nullptr},
        {"the asynchronous open takes no protocol 2",
         [&] { return open_async_changed(server, [](auto& c) { c.protocol = 2; }); }, VEMO_ERROR,
         "vemo_open_stream_async- protocol not supported"},
        {"limited 99 is none", opened([](auto& c) { c.limited = 99; }), VEMO_OK, nullptr},
        {"encoder rate control without an encoder is none",
         opened([](auto& c) { c.limited = VEMO_RATE_CONTROL_ENCODER; }), VEMO_OK, nullptr},
        {"codecs 99 are H.264 and AAC", [&] { return open_elementary_with_codec_99(server); }, VEMO_OK,
         nullptr},
        {"one interface in no array is none", opened([](auto& c) { c.num_local_nics = 1; }, single), VEMO_OK,
         nullptr},
        {"a negative count of interfaces is none", opened([](auto& c) { c.num_local_nics = -1; }, single),
         VEMO_OK, nullptr},
        {"a negative time-out", opened([](auto& c) { c.timeout = -1; }), VEMO_INVALID_ARGUMENT,
         "vemo_prepare_stream - expected timeout 0 or at least 2000. timeout=-1"},
        {"a short time-out", opened([](auto& c) { c.timeout = 1000; }), VEMO_INVALID_ARGUMENT,
         "vemo_prepare_stream - time out value too low."},
        {"a FEC overhead of 500 %",
         opened([](auto& c) { c.fec_overhead = 500; },
                [](const auto& seen) { EXPECT_EQ(seen.request.fec.overhead_percent, 500); }),
         VEMO_OK, nullptr},
        {"a negative FEC overhead is none",
         opened([](auto& c) { c.fec_overhead = -5; },
                [](const auto& seen) { EXPECT_FALSE(seen.request.fec.enabled); }),
         VEMO_OK, nullptr},
        // The store for resends bounds bitrate times latency, at the figures that vemo.h gives.
        {"the highest bitrate at the default latency", opened([](auto& c) { c.max_bitrate = 766'620'886; }),
         VEMO_OK, nullptr},
        {"one bit/s more", opened([](auto& c) { c.max_bitrate = 766'620'887; }), VEMO_ERROR,
         "Max bitrate times latency too high"},
        {"any bitrate at 2000 ms", opened([](auto& c) { c.max_bitrate = INT32_MAX, c.max_latency = 2000; }),
         VEMO_OK, nullptr},
    };
    expect_each(cases);
}

TEST(refusal, without_an_error_line_where_the_header_says_so)
{
    rig::receiver server;
    host plain(server.local());
    ASSERT_EQ(plain.open(), VEMO_OK);
    host multiplexed(server.local());
    multiplexed.config.auto_reconnect = 0;
    ASSERT_EQ(vemo_open_multiplexed_stream(nullptr, 0, &multiplexed.handle, multiplexed.config), VEMO_OK);
    std::int32_t index = -1;
    ASSERT_EQ(vemo_add_multiplexed_stream(multiplexed.handle, "a", nullptr, &index, true, {VEMO_VIDEO_H264}),
              VEMO_OK);

    const expectation cases[] = {
        {"closing no handle", [] { return vemo_close_stream(nullptr); }, VEMO_INVALID_ARGUMENT, nullptr},
        {"a version with no output", [] { return vemo_version(nullptr, nullptr, nullptr, nullptr); },
         VEMO_INVALID_ARGUMENT, nullptr},
        {"a log level beyond fatal",
         [] {
             return vemo_configure_logging(
                 VEMO_LOG_FATAL + 1, [](void*, int, const char*) {}, nullptr);
         },
         VEMO_INVALID_ARGUMENT, nullptr},
        {"finalizing a stream", [&] { return vemo_finalize_upload(plain.handle); }, VEMO_INVALID_ARGUMENT,
         nullptr},
        {"an upload rate for a stream",
         [&] { return vemo_set_upload_file_target_bitrate(plain.handle, 1'000'000); }, VEMO_INVALID_ARGUMENT,
         nullptr},
        {"a multiplexed frame without data",
         [&] { return vemo_send_multiplexed_frame(multiplexed.handle, index, nullptr, 0, 0, 0, true); },
         VEMO_INVALID_ARGUMENT, nullptr},
    };
    expect_each(cases);
}

TEST(refusal, of_uploads_that_have_no_regular_file_or_no_block)
{
    const temp_dir directory;
    const std::string folder = directory.file("folder");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string folder_line = "file_source::start - failed to open file: " + folder;
    rig::receiver server(upload_server());
    const auto upload = [&](std::function<void(vemo_upload_config&)> edit) {
        return [&server, edit] {
            upload_host sender(server.local(), 10);
            edit(sender.config);
            const vemo_result result = sender.start();
            EXPECT_EQ(sender.handle, nullptr);
            return result;
        };
    };
    const expectation cases[] = {
        {"a device", upload([](auto& c) { c.file_name = "/dev/null"; }), VEMO_ERROR_NO_SOURCE,
         "file_source::start - failed to open file: /dev/null"},
        {"a directory", upload([&](auto& c) { c.file_name = folder.c_str(); }), VEMO_ERROR_NO_SOURCE,
         folder_line.c_str()},
        {"an open directory", upload([&](auto& c) { c.file_handle = std::fopen(folder.c_str(), "r"); }),
         VEMO_ERROR_NO_SOURCE, "file_source::file_source - failed to open file, bad descriptor: "},
        {"a block without data", upload([](auto& c) { c.memory_size = 10; }), VEMO_INVALID_ARGUMENT,
         "vemo_upload_file - memory_data expected for memory_size 10"},
    };
    expect_each(cases);
    EXPECT_TRUE(server.recorded().connects.empty());

    // An MTU below the least is raised to it, not refused.
    rig::receiver receiving(upload_server());
    const expectation raised[] = {{"an MTU of 100",
                                   [&] {
                                       upload_host sender(receiving.local(), 1000);
                                       sender.config.upload_value = 100;
                                       return sender.run();
                                   },
                                   VEMO_OK, nullptr}};
    expect_each(raised);
    EXPECT_EQ(receiving.session().packets.at(0).size, 576u - 42u);
}

TEST(refusal, of_multiplexed_calls_that_name_no_stream)
{
    rig::receiver server;
    host plain(server.local());
    ASSERT_EQ(plain.open(), VEMO_OK);
    host multiplexed(server.local());
    const rig::bytes packet = rig::synthetic_stream(1);
    std::int32_t index = 5;
    // A refused addition leaves no stream number behind.
    const auto add_refused = [&](stream_handle* handle, const char* stream_id) {
        const vemo_result result = vemo_add_multiplexed_stream(handle, stream_id, nullptr, &index, false, {});
        EXPECT_EQ(index, -1);
        return result;
    };

    const expectation cases[] = {
        {"the defaults, whose auto_reconnect is on",
         [&] { return vemo_open_multiplexed_stream(nullptr, 1, &multiplexed.handle, multiplexed.config); },
         VEMO_INVALID_ARGUMENT, "vemo_open_multiplexed_stream - multiplexng doesn't support smoothing"},
        {"a multiplexed open",
         [&] {
             multiplexed.config.auto_reconnect = 0;
             return vemo_open_multiplexed_stream(nullptr, 1, &multiplexed.handle, multiplexed.config);
         },
         VEMO_OK, nullptr},
        {"adding to a plain stream", [&] { return add_refused(plain.handle, "a"); }, VEMO_INVALID_ARGUMENT,
         "vemo_add_multiplexed_stream - expected multiplexed stream handler"},
        {"a packet before any stream is added",
         [&] { return vemo_send_multiplexed_packet(multiplexed.handle, 0, packet.data(), 188, 0); },
         VEMO_INVALID_ARGUMENT, "vemo_send_multiplexed_packet - invalid stream index 0"},
        {"adding the first stream",
         [&] { return vemo_add_multiplexed_stream(multiplexed.handle, "a", nullptr, &index, false, {}); },
         VEMO_OK, nullptr},
        {"a packet to it",
         [&] { return vemo_send_multiplexed_packet(multiplexed.handle, 0, packet.data(), 188, 0); }, VEMO_OK,
         nullptr},
        {"adding past max_streams", [&] { return add_refused(multiplexed.handle, "b"); }, VEMO_ERROR,
         "push_sink_2::add_multiplexed_stream - no more streams. max_streams=1"},
        {"a packet to the stream that was not added",
         [&] { return vemo_send_multiplexed_packet(multiplexed.handle, 1, packet.data(), 188, 0); },
         VEMO_INVALID_ARGUMENT, "vemo_send_multiplexed_packet - invalid stream index 1"},
    };
    expect_each(cases);
    EXPECT_TRUE(server.wait_for_bytes(188));
    EXPECT_EQ(server.payload(0), rig::bytes(packet.begin(), packet.begin() + 188)) << "only the added stream";
}

}  // namespace
}  // namespace vemo::test
