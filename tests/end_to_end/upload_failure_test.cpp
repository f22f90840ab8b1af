// Uploads that must fail, each with its own result: never by a crash, a hang or a false success.

#include "end_to_end/upload_host.h"

#include <filesystem>
#include <sys/stat.h>

namespace vemo::test {
namespace {

// Uploads with upload_host to a rig::receiver that refuses, lies, hangs up or falls silent, and
// checks the result that the host gets. A failure shows in one of two places: in start(), which
// then leaves the handle null, or in finish(), after a start that went well. The tables pair one
// change to an otherwise good config or server reply with the result it must give. The last test
// covers handles of the wrong kind instead.
constexpr std::size_t file_size = 200'000;

/// Slow enough that the upload is still under way when the test interferes.
constexpr std::int64_t crawl_bitrate = 50'000;

auto open_descriptors()
{
    // The iterator itself holds a descriptor, so the count includes one extra. It cancels out when
    // two counts taken this way are compared.
    return std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd"));
}

/// A block goes by the name that the host gives it, which need not be a path at all.
void named_block(vemo_upload_config& config, const char* name)
{
    // Static, because config is given only the pointer and the upload starts after this function
    // has returned.
    static const char block[] = "data";
    config.memory_data = block;
    config.memory_size = sizeof block;
    config.file_name = name;
}

TEST(failed_upload, is_refused_before_anything_is_sent_when_the_host_asks_for_the_impossible)
{
    const std::string long_target(2000, 'a');
    const temp_dir directory;
    const std::string pipe = directory.file("pipe");
    // Opening a pipe for reading normally blocks until somebody opens it for writing, which nobody
    // does here. An upload that simply opened its path would hang the test.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    using change = std::function<void(vemo_upload_config&)>;
    // The bad sources differ in kind: fmemopen gives a FILE with no descriptor behind it,
    // /proc/self/status reports a size of zero, and /dev/zero has no end. The overlong target is
    // the one row that ends in a timeout, yet even then the server must have recorded no connect.
    const std::pair<change, vemo_result> cases[] = {
        {[](auto& config) { config.file_name = nullptr; }, VEMO_INVALID_ARGUMENT},
        {[](auto& config) { config.host = nullptr; }, VEMO_INVALID_ARGUMENT},
        {[](auto& config) { config.upload_text_a = nullptr; }, VEMO_INVALID_ARGUMENT},
        {[](auto& config) { config.max_bitrate = 0; }, VEMO_INVALID_ARGUMENT},
        {[](auto& config) { config.target_bitrate = -1; }, VEMO_INVALID_ARGUMENT},
        {[](auto& config) { config.file_name = "/no/such/file"; }, VEMO_ERROR_NO_SOURCE},
        {[](auto& config) { config.file_handle = fmemopen(nullptr, 10, "r+"); }, VEMO_ERROR_NO_SOURCE},
        {[](auto& config) { config.file_name = "/proc/self/status"; }, VEMO_ERROR_NO_SOURCE},
        {[](auto& config) { config.file_handle = std::fopen("/dev/zero", "rb"); }, VEMO_ERROR_NO_SOURCE},
        {[&](auto& config) { config.file_name = pipe.c_str(); }, VEMO_ERROR_NO_SOURCE},
        {[](auto& config) { config.host = ""; }, VEMO_ERROR_RESOLVE},
        {[](auto& config) { config.upload_text_a = ""; }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { config.upload_text_a = ".."; }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { config.upload_text_a = "a?b"; }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { config.upload_text_a = "s3://bucket/../a"; }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { config.upload_text_a = "s3://bucket/a\nb"; }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { named_block(config, "/tmp/.."); }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { named_block(config, "..\\..\\etc\\x"); }, VEMO_ERROR_REMOTE_FILE},
        {[](auto& config) { named_block(config, "a\nb"); }, VEMO_ERROR_REMOTE_FILE},
        {[&](auto& config) { config.upload_text_a = long_target.c_str(); }, VEMO_ERROR_TIMEOUT},
    };
    rig::receiver server(upload_server());
    for (const auto& each : cases) {
        upload_host sender(server.local(), 10);
        each.first(sender.config);
        EXPECT_EQ(sender.start(), each.second) << "case " << &each - cases;
        EXPECT_EQ(sender.handle, nullptr);
    }
    EXPECT_TRUE(server.recorded().connects.empty());
}

TEST(failed_upload, gives_the_result_of_each_answer_and_leaves_nothing_open)
{
    using status = rig::reply_status;
    using change = std::function<void(rig::connect_reply&)>;
    const auto refusal = [](status why) -> change { return [=](auto& reply) { reply.status = why; }; };
    // The offset decides as much as the number does. Result 2 at offset 199,999 is a refusal,
    // while the same result at 200,000 covers the whole file and counts as success. With result 0,
    // an offset of 200,001 lies beyond the end and cannot be met.
    const auto result = [](std::uint32_t number, std::uint64_t offset = 0) -> change {
        return [=](auto& reply) {
            reply.upload->result = number;
            reply.upload->start_offset = offset;
        };
    };
    const std::pair<change, vemo_result> cases[] = {
        {refusal(status::error), VEMO_ERROR},
        {refusal(status::pid_error), VEMO_ERROR_NOT_SUPPORTED},
        {refusal(status::server_full), VEMO_ERROR_SERVER_FULL},
        {refusal(status::not_supported), VEMO_ERROR_NOT_SUPPORTED},
        {refusal(status::busy), VEMO_ERROR_SERVER_FULL},
        {refusal(status::already_connected), VEMO_ERROR_AUTHENTICATION},
        {refusal(status::authentication), VEMO_ERROR_AUTHENTICATION},
        {result(1), VEMO_ERROR_REMOTE_FILE},
        {result(2, file_size - 1), VEMO_ERROR_UPLOAD_REFUSED},
        {result(12), VEMO_ERROR_UPLOAD_REFUSED},
        {result(13), VEMO_ERROR_REMOTE_FILE},
        {result(15), VEMO_ERROR_SERVER_FULL},
        {result(16), VEMO_ERROR_REMOTE_FILE},
        // The server has the file already.
        {result(2, file_size), VEMO_OK},
        {result(14), VEMO_OK},
        // Terms that cannot be met.
        {result(0, file_size + 1), VEMO_ERROR_LOCAL_FILE},
        {result(0, ~std::uint64_t{0}), VEMO_ERROR_LOCAL_FILE},
        {[](auto& reply) { reply.upload->payload_size = 0; }, VEMO_ERROR_LOCAL_FILE},
        {[](auto& reply) { reply.upload->payload_size = 1487; }, VEMO_ERROR_LOCAL_FILE},
        {[](auto& reply) { reply.upload->max_bitrate = 0; }, VEMO_ERROR_LOCAL_FILE},
        {[](auto& reply) { reply.upload.reset(); }, VEMO_ERROR_LOCAL_FILE},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(&each - cases);
        rig::receiver server(upload_server({.on_connect = [&](auto&, auto& reply) { each.first(reply); }}));
        upload_host sender(server.local(), file_size);
        // Counted before the file is opened and again after the call, so equal counts show that
        // the library has closed the FILE it was given as well as its own socket, also where the
        // upload failed.
        const auto descriptors = open_descriptors();
        sender.config.file_handle = std::fopen(sender.path.c_str(), "rb");

        // Not null beforehand, so that the check for null below proves that the call writes the
        // handle. sender.handle itself stays null, and its destructor closes nothing.
        auto* handle = reinterpret_cast<stream_handle*>(&sender);
        EXPECT_EQ(vemo_upload_file(&handle, sender.config), each.second);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST(failed_upload, is_never_a_success_when_the_server_ends_it_early)
{
    // These reasons are numbered apart from the upload results in the table above: 14 gives a full
    // server here, but a success there. A reason like 0xFFFF'FFFF must still end in the general
    // error.
    const std::pair<std::uint32_t, vemo_result> cases[] = {
        {0, VEMO_ERROR_TIMEOUT},      {10, VEMO_ERROR_END_OF_FILE}, {13, VEMO_ERROR},
        {14, VEMO_ERROR_SERVER_FULL}, {15, VEMO_ERROR_NO_SOURCE},   {18, VEMO_ERROR_REMOTE_FILE},
        {0xFFFF'FFFF, VEMO_ERROR}};
    for (const auto& [reason, expected] : cases) {
        SCOPED_TRACE(reason);
        rig::receiver server(upload_server());
        upload_host sender(server.local(), file_size);
        // At 50,000 bit/s the 200,000 bytes take 32 seconds, so the disconnect arrives long before
        // the end.
        sender.config.target_bitrate = crawl_bitrate;
        ASSERT_EQ(sender.start(), VEMO_OK);

        server.send(rig::make_disconnect(reason));
        EXPECT_EQ(sender.finish(), expected);
        vemo_connection_status status{};
        // The result stays with the handle until it is closed: the call returns it, and
        // status.error repeats it.
        EXPECT_EQ(vemo_get_stats(sender.handle, &status, nullptr, nullptr), expected);
        EXPECT_EQ(status.error, expected);
    }
}

TEST(failed_upload, times_out_when_the_server_vanishes)
{
    // Held by pointer so that the server can go first. The sender keeps its own copy of the
    // endpoint, so config.host stays valid after the reset.
    auto server = std::make_unique<rig::receiver>(upload_server());
    upload_host sender(server->local(), file_size);
    sender.config.target_bitrate = crawl_bitrate;
    ASSERT_EQ(sender.start(), VEMO_OK);
    server.reset();
    EXPECT_EQ(sender.finish(), VEMO_ERROR_TIMEOUT);
}

TEST(failed_upload, neither_sends_nor_believes_anything_in_the_clear_when_it_needs_dtls)
{
    rig::receiver server(upload_server());
    upload_host sender(server.local(), file_size);
    sender.config.upload_flag_d = 1;
    // start() blocks until the connection is settled, so the forged reply needs a thread of its
    // own. Declared last, it joins before sender and server are destroyed.
    const std::jthread forger([&] {
        ASSERT_TRUE(server.wait_until([](const auto& seen) { return !seen.datagrams.empty(); }));
        rig::connect_reply file_is_complete;
        // Result 14 counts as success in the table above, so a sender that believed this reply
        // would return VEMO_OK.
        file_is_complete.upload = rig::upload_reply{.result = 14};
        rig::writer first_reply;
        first_reply.u8(0).u8(rig::packet_type::control).u16(3).u32(1).u32(0);
        first_reply.raw(file_is_complete.encode(rig::message_id::connect));
        server.send_raw(server.recorded().datagrams.front().from, first_reply.data());
    });
    EXPECT_EQ(sender.start(), VEMO_ERROR_TIMEOUT);
    const rig::recording seen = server.recorded();
    EXPECT_EQ(seen.count(rig::packet_type::dtls), seen.datagrams.size());
}

TEST(failed_upload, reports_a_file_that_is_truncated_meanwhile)
{
    for (const bool growing : {false, true}) {
        rig::receiver server(upload_server());
        upload_host sender(server.local(), file_size);
        sender.config.target_bitrate = crawl_bitrate;
        sender.config.upload_flag_a = growing;
        ASSERT_EQ(sender.start(), VEMO_OK);
        ASSERT_TRUE(sender.wait_until_sent(1));

        // A packet carries 1420 bytes, so the upload has already read past the new end at 10. Even
        // a growing file must not take this for a wait for more data.
        std::filesystem::resize_file(sender.path, 10);
        EXPECT_EQ(sender.finish(), VEMO_ERROR_LOCAL_FILE);
        EXPECT_EQ(vemo_set_upload_file_target_bitrate(sender.handle, 1), VEMO_ERROR);
        EXPECT_FALSE(server.session().upload_complete);
    }
}

TEST(hostile_server, cannot_derail_an_upload_with_wild_requests_reports_and_rates)
{
    rig::receiver_options options = upload_server_answering([](rig::upload_reply& reply) {
        reply.packet_rate = ~std::uint32_t{0};
        reply.max_bitrate = ~std::uint64_t{0};
    });
    options.on_report = [](rig::report& figures) { figures.last_good = 0xFFFF'FFF0; };
    options.confirm_upload = false;
    rig::receiver server(options);
    upload_host sender(server.local(), file_size);
    sender.config.target_bitrate = 2'000'000;
    ASSERT_EQ(sender.start(), VEMO_OK);

    // 200,000 / 1420 gives 140, the last packet when counting from zero, with 1200 bytes in it.
    // The request names that one, probably before it has been sent, then 141, which does not
    // exist, and the highest 32-bit number.
    const std::int64_t last = file_size / upload_payload;
    server.request({last, last + 1, 0xFFFF'FFFF});
    ASSERT_TRUE(server.send_report());
    server.send(rig::make_message(119, rig::writer().u32(0x7FC0'0000)));  // A play rate that is not a number.
    ASSERT_TRUE(sender.wait_until_sent(file_size));
    ASSERT_TRUE(server.wait_for_bytes(file_size));
    EXPECT_EQ(server.payload(), sender.content);
}

TEST(upload_handle, and_a_stream_handle_are_not_taken_for_each_other)
{
    rig::receiver server(upload_server({.confirm_upload = false}));
    host stream(server.local());
    upload_host upload(server.local(), file_size);
    ASSERT_EQ(stream.open(), VEMO_OK);
    ASSERT_EQ(upload.start(), VEMO_OK);

    std::int64_t bytes = 0;
    std::int32_t number = 0;
    // A stream handle gives VEMO_ERROR_NO_SOURCE here, whereas the two calls in the loop take the
    // same handle for an invalid argument.
    EXPECT_EQ(vemo_get_upload_progress(stream.handle, &bytes, &bytes, &number), VEMO_ERROR_NO_SOURCE);
    EXPECT_EQ(vemo_get_upload_progress(upload.handle, &bytes, nullptr, &number), VEMO_INVALID_ARGUMENT);
    for (stream_handle* wrong : {stream.handle, static_cast<stream_handle*>(nullptr)}) {
        EXPECT_EQ(vemo_finalize_upload(wrong), VEMO_INVALID_ARGUMENT);
        EXPECT_EQ(vemo_set_upload_file_target_bitrate(wrong, 1), VEMO_INVALID_ARGUMENT);
    }
    EXPECT_EQ(vemo_send_frame(upload.handle, upload.content.data(), 188, 0), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(vemo_get_socket(upload.handle, &number), VEMO_INVALID_ARGUMENT);
    EXPECT_EQ(vemo_upload_file(nullptr, upload.config), VEMO_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace vemo::test
