// Uploads that succeed: every byte arrives, from each kind of input, across loss and at the rate asked for.

#include "end_to_end/upload_host.h"
#include "support/certificates.h"

#include <bit>
#include <filesystem>
#include <fstream>
#include <malloc.h>

// Sends files with upload_host to a rig::receiver, in some tests across a lossy_link, and compares
// what the server has put together with the sender's bytes. The server is set up first, then
// config is edited, and start() or run() comes last, because the server's answer can set the
// offset, the payload size and the rates. Tests that need the upload to stay open switch
// confirm_upload off, since it ends in success only on the server's word.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace vemo::test {
namespace {

const auto lossy = rig::link_settings::both_ways({.loss = 0.1, .delay = 5ms});

void append(const std::string& path, rig::byte_view bytes)
{
    // The temporary stream closes at the end of the statement, so the bytes are in the file, where
    // the uploader can read them, once append returns.
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
}

enum class input { path, memory, handle };

class upload_of : public testing::TestWithParam<std::tuple<input, std::size_t>> {};

TEST_P(upload_of, arrives_whole_across_loss)
{
    const auto [form, size] = GetParam();
    rig::receiver server(upload_server({.keeps = rig::keep::digest}));
    rig::lossy_link link(server.local(), lossy);
    upload_host sender(link.local(), size);
    if (form == input::memory) {
        sender.config.memory_data = sender.content.data();
        sender.config.memory_size = std::ssize(sender.content);
    } else if (form == input::handle) {
        // Opened before the file is removed below: an open file can still be read after its name
        // is gone, while an upload that went back to the path would fail.
        sender.config.file_handle = std::fopen(sender.path.c_str(), "rb");
    }
    // An empty block counts as none, and the path is read.
    if (form == input::handle || (form == input::memory && size > 0)) std::filesystem::remove(sender.path);

    ASSERT_EQ(sender.run(), VEMO_OK);
    EXPECT_TRUE(holds(server, sender.content));
    // The smaller sizes take one or two packets, too few to count on a loss. Of the 3522 packets
    // for 5,000,000 bytes about a tenth, some 350, get lost, so 100 repairs is a cautious bound.
    if (size < 1'000'000) return;
    EXPECT_GT(server.session().resend_recovered, 100u);
    EXPECT_EQ(sender.progress().done, std::ssize(sender.content));
    EXPECT_EQ(sender.progress().total, std::ssize(sender.content));
}

// 1420 bytes fill one packet exactly, 1421 spill a single byte into a second one, and an empty
// file still takes a packet of its own.
INSTANTIATE_TEST_SUITE_P(each_input_and_size, upload_of,
                         testing::Combine(testing::Values(input::path, input::memory, input::handle),
                                          testing::Values(0, 1420, 1421, 5'000'000)));

TEST(upload, repairs_the_loss_of_its_only_packet)
{
    for (const std::size_t size : {0, 1420}) {
        rig::receiver server(upload_server());
        rig::lossy_link link(server.local());
        // The type is tested first, so only upload packets reach the exchange. The first one finds
        // false, sets the flag and is dropped; later ones, the repair included, find true and
        // pass.
        link.drop_if([dropped = false](const rig::link_datagram& datagram) mutable {
            return rig::type_of(datagram.data) == rig::packet_type::upload && !std::exchange(dropped, true);
        });
        upload_host sender(link.local(), size);
        EXPECT_EQ(sender.run(), VEMO_OK);
        EXPECT_TRUE(holds(server, sender.content));
        EXPECT_EQ(server.session().resend_recovered, 1u);
    }
}

TEST(upload, describes_the_file_in_its_request_and_closes_with_the_hosts_flag)
{
    rig::receiver server(upload_server({.confirm_upload = false}));
    upload_host sender(server.local(), 3000);
    sender.config.max_bitrate = 8'000'000;
    sender.config.upload_flag_b = sender.config.disconnect_flag = 1;
    ASSERT_EQ(sender.start(), VEMO_OK);

    const rig::connect_request request = server.session().request;
    EXPECT_EQ(request.user, host::user);
    EXPECT_EQ(request.password, host::password);
    EXPECT_EQ(request.first_flags, 0x02);
    EXPECT_EQ(request.latency_ms, 4000u);
    EXPECT_EQ(request.upload->size, 3000);
    // 8,000,000 bit/s are 1,000,000 bytes a second, or 704.2 packets of 1420 bytes, rounded up.
    // The lower max_bitrate counts here, not the target of 40 Mbit/s.
    EXPECT_EQ(request.upload->packet_rate, 705u);
    EXPECT_EQ(request.upload->bitrate, 8'000'000u);
    EXPECT_EQ(request.upload->flags, 0x03);

    // Having sent everything is not success: only the server can say that.
    ASSERT_TRUE(server.wait_until([](const auto& seen) { return seen.session().upload_complete; }));
    EXPECT_EQ(sender.progress().state, VEMO_STATE_CONNECTED);

    sender.close();
    ASSERT_TRUE(server.wait_for_messages(rig::message_id::disconnect, 5));
    EXPECT_EQ(server.session().disconnect_reason, rig::disconnect_reason::stopped);
    EXPECT_EQ(server.recorded().messages_with(rig::message_id::disconnect).back().data.at(18), 1);
}

TEST(upload, derives_the_remote_path_and_the_payload_size)
{
    const struct {
        const char* target;
        std::int32_t mtu;
        const char* remote_path;
        std::uint32_t payload_size;
    } cases[] = {{"incoming", 0, "incoming/clip.ts", 1420},
                 {"/incoming/", 1500, "incoming/clip.ts", 1458},
                 {"//in\\", 1501, "/in\\clip.ts", 1420},
                 {"/", 100, "clip.ts", 534},
                 {"s3://b/a.ts?v=1", 900, "s3://b/a.ts?v=1", 858}};
    for (const auto& each : cases) {
        rig::receiver server(upload_server());
        upload_host sender(server.local(), 5000);
        sender.config.upload_text_a = each.target;
        sender.config.upload_value = each.mtu;
        ASSERT_EQ(sender.run(), VEMO_OK) << each.target;
        EXPECT_EQ(server.session().request.stream, each.remote_path);
        EXPECT_EQ(server.session().packets.at(0).size, each.payload_size);
        EXPECT_TRUE(holds(server, sender.content));
    }

    // Dots are no parent step unless they are the whole of one.
    rig::receiver server(upload_server());
    upload_host sender(server.local(), 5000);
    sender.config.memory_data = sender.content.data();
    sender.config.memory_size = std::ssize(sender.content);
    sender.config.file_name = "/x/..a\\b..\\..clip.ts";
    ASSERT_EQ(sender.run(), VEMO_OK);
    EXPECT_EQ(server.session().request.stream, "incoming/..a\\b..\\..clip.ts");
}

TEST(upload, resumes_at_the_servers_offset_with_the_servers_payload_size)
{
    constexpr std::size_t tail = 200'000;
    // Neither offset is a multiple of the 1000-byte payload, so packets do not line up with the
    // start of the file. The second, 5 GiB and one byte, does not fit into 32 bits.
    for (const std::uint64_t offset : {std::uint64_t{12'345}, (std::uint64_t{5} << 30) + 1}) {
        rig::receiver server(upload_server_answering([=](rig::upload_reply& reply) {
            reply.start_offset = offset;
            reply.payload_size = 1000;
        }));
        rig::lossy_link link(server.local(), lossy);
        upload_host sender(link.local(), tail);
        // Emptying the file first makes everything up to offset read as zeros, a hole that needs
        // hardly any disk space. The appended content then starts exactly at offset, and the
        // digest covers just that tail.
        std::filesystem::resize_file(sender.path, 0);
        std::filesystem::resize_file(sender.path, offset);
        append(sender.path, sender.content);

        ASSERT_EQ(sender.run(), VEMO_OK);
        EXPECT_TRUE(holds(server, sender.content));
        EXPECT_GT(server.session().resend_recovered, 0u);
        EXPECT_EQ(static_cast<std::uint64_t>(sender.progress().done), offset + tail);
    }
}

TEST(upload, goes_on_where_it_was_cut_short_at_a_server_that_keeps_files)
{
    constexpr std::size_t size = 2'000'000;
    rig::receiver server(upload_server({.resume_uploads = true}));
    rig::lossy_link link(server.local(), lossy);
    upload_host cut_short(link.local(), size);
    ASSERT_EQ(cut_short.start(), VEMO_OK);
    ASSERT_TRUE(server.wait_for_bytes(size / 4));
    cut_short.close();

    // Same seed, size and file name as cut_short, so the server sees the same remote path and the
    // same bytes, although the local directory is another.
    upload_host again(link.local(), size);
    ASSERT_EQ(again.run(), VEMO_OK);
    // Once the sender has been told that the file is whole, and has gone quiet, the upload is over.
    EXPECT_TRUE(server.wait_until([](const auto& seen) { return seen.session().ended; }));
    const rig::recording seen = server.recorded();
    ASSERT_EQ(seen.sessions.size(), 2u);
    const rig::session_record &first = seen.sessions[0], &second = seen.sessions[1];
    EXPECT_EQ(second.upload_offset, first.payload_bytes);
    EXPECT_LT(first.payload_bytes, size);
    rig::bytes kept = first.payload[0];
    kept.insert(kept.end(), second.payload[0].begin(), second.payload[0].end());
    EXPECT_TRUE(kept == again.content) << kept.size() << " bytes for " << size;

    // Nothing is sent again of a file that is whole.
    upload_host once_more(link.local(), size);
    EXPECT_EQ(once_more.run(), VEMO_OK);
    EXPECT_EQ(server.recorded().sessions.size(), 2u);
}

TEST(upload, follows_a_growing_file_until_it_is_finalized)
{
    constexpr std::size_t whole_packets = 100 * upload_payload;
    // The sizes end on a packet boundary, 77 bytes past one, and at nothing at all. Those 77 bytes
    // fill no packet, so it takes the finalizing to send them.
    for (const std::size_t size : {whole_packets, whole_packets + 77, std::size_t{0}}) {
        SCOPED_TRACE(size);
        rig::receiver server(upload_server());
        rig::lossy_link link(server.local(), lossy);
        upload_host sender(link.local(), size);
        std::filesystem::resize_file(sender.path, 0);
        sender.config.upload_flag_a = 1;
        ASSERT_EQ(sender.start(), VEMO_OK);
        EXPECT_EQ(server.session().request.upload->size, -1);

        for (std::size_t written = 0; written < size;) {
            const std::size_t piece = std::min<std::size_t>(30'000, size - written);
            append(sender.path, rig::byte_view(sender.content).subspan(written, piece));
            written += piece;
            // Only whole packets are sure to leave while the file grows. After the first piece of
            // 30,000 bytes these are 21 packets, or 29,820 bytes; the other 180 wait for the next
            // piece.
            ASSERT_TRUE(
                sender.wait_until_sent(static_cast<std::int64_t>(written - written % upload_payload)));
        }
        // Losses are repaired also while the upload waits for more.
        ASSERT_TRUE(server.wait_for_bytes(size * 9 / 10));
        EXPECT_EQ(sender.progress().total, -1);
        EXPECT_EQ(sender.progress().state, VEMO_STATE_CONNECTED);

        ASSERT_EQ(vemo_finalize_upload(sender.handle), VEMO_OK);
        EXPECT_EQ(sender.finish(), VEMO_OK);
        EXPECT_TRUE(holds(server, sender.content));
        EXPECT_EQ(sender.progress().total, std::ssize(sender.content));
    }
}

// Each test is a process of its own, so nothing but the upload has loaded the root certificates.
TEST(upload, runs_over_dtls_at_both_mtus)
{
    const identity certified = trusted_identity();
    for (const std::int32_t mtu : {1462, 1500}) {
        rig::receiver server(
            {.dtls = rig::dtls_identity{certified.certificate, certified.key}, .confirm_upload = false});
        upload_host sender(server.local(), 300'000);
        sender.config.upload_value = mtu;
        sender.config.upload_flag_d = 1;
        ASSERT_EQ(sender.start(), VEMO_OK);

        vemo_connection_status status{};
        EXPECT_EQ(vemo_get_stats(sender.handle, &status, nullptr, nullptr), VEMO_OK);
        EXPECT_TRUE(status.secure);
        EXPECT_EQ(status.certificate_status, VEMO_CERTIFICATE_VERIFIED);

        // Held back until the status has been read, because a confirmed upload could be over
        // before that.
        server.configure([](auto& options) { options.confirm_upload = true; });
        EXPECT_EQ(sender.finish(), VEMO_OK);
        EXPECT_TRUE(holds(server, sender.content));
        const rig::recording seen = server.recorded();
        EXPECT_EQ(seen.count(rig::packet_type::dtls), seen.datagrams.size());
        EXPECT_FALSE(seen.wire_contains(host::password));
    }
}

TEST(upload, takes_an_untrusted_certificate_only_when_told_to)
{
    const identity unknown = self_signed_identity();
    rig::receiver server(upload_server({.dtls = rig::dtls_identity{unknown.certificate, unknown.key}}));
    upload_host sender(server.local(), 20'000);
    // upload_flag_d is not set, yet the certificate still decides. The upload fails before the
    // server has seen a connect request, which would carry the user and the password.
    EXPECT_EQ(sender.run(), VEMO_ERROR_CERTIFICATE);
    EXPECT_TRUE(server.recorded().connects.empty());

    sender.config.upload_flag_c = 1;
    EXPECT_EQ(sender.run(), VEMO_OK);
    EXPECT_TRUE(holds(server, sender.content));
    EXPECT_TRUE(server.session().secure);
}

TEST(upload, without_a_target_bitrate_finds_its_rate_from_the_reports)
{
    rig::receiver server(upload_server({.report_interval = 250ms}));
    upload_host sender(server.local(), 500'000);
    sender.config.max_bitrate = 10'000'000'000;
    // Zero is a valid target, unlike the -1 that the failure tests see refused. The cap of
    // 10,000,000,000 bit/s does not fit into 32 bits.
    sender.config.target_bitrate = 0;
    EXPECT_EQ(sender.run(), VEMO_OK);
    EXPECT_TRUE(holds(server, sender.content));
}

TEST(upload, halves_its_rate_with_the_target_and_does_not_pause)
{
    rig::receiver server(upload_server({.keeps = rig::keep::counts, .report_interval = 0s}));
    upload_host sender(server.local(), 2'000'000);
    sender.config.target_bitrate = 4'000'000;
    ASSERT_EQ(sender.start(), VEMO_OK);

    // A pause right after the change would lower the average just as a wrong rate would.
    for (const double bitrate : {2'000'000, 1'000'000}) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(vemo_set_upload_file_target_bitrate(sender.handle, static_cast<std::uint64_t>(bitrate)),
                  VEMO_OK);
        const std::int64_t before = sender.progress().done;
        // One and a half seconds' worth: 2,000,000 / 8 * 1.5 = 375,000 bytes. The tolerance of a
        // quarter, 1.5 to 2.5 Mbit/s, excludes the old rate of 4 Mbit/s.
        ASSERT_TRUE(sender.wait_until_sent(before + static_cast<std::int64_t>(bitrate / 8 * 1.5)));
        const double seconds = (std::chrono::steady_clock::now() - start) / 1.0s;
        EXPECT_NEAR(static_cast<double>(sender.progress().done - before) * 8 / seconds, bitrate, bitrate / 4);
    }
}

TEST(upload, stops_at_its_window_and_goes_on_after_an_outage_that_swallowed_it)
{
    // At 100 packets a second, the 4000 ms of latency that an upload asks for span 400 packets,
    // and the window is eight tenths of them: 320.
    constexpr std::int64_t window = 100 * 4000 * 8 / 10'000;
    rig::receiver_options options =
        upload_server_answering([](rig::upload_reply& reply) { reply.packet_rate = 100; });
    options.report_interval = 0s;
    rig::receiver server(options);
    rig::lossy_link link(server.local());
    link.drop_if(
        [](const auto& datagram) { return rig::type_of(datagram.data) == rig::packet_type::upload; });
    upload_host sender(link.local(), (window + 20) * upload_payload);
    ASSERT_EQ(sender.start(), VEMO_OK);

    ASSERT_TRUE(sender.wait_until_sent(window * upload_payload));
    // Progress counts what was sent, not what arrived. Waiting until the link has dropped the
    // whole window makes sure that no packet is still under way when the link opens again.
    ASSERT_TRUE(wait_until([&] { return link.counts(rig::direction::to_server).dropped >= window; }));
    EXPECT_FALSE(
        wait_until([&] { return sender.progress().done > window * std::int64_t{upload_payload}; }, 200ms));

    // No packet after the outage's first reaches the server, so it knows of no gap and asks for nothing: the
    // sender has to probe, or both sides wait for ever.
    link.drop_if({});
    server.configure([](auto& changed) { changed.report_interval = 250ms; });
    EXPECT_EQ(sender.finish(), VEMO_OK);
    EXPECT_TRUE(holds(server, sender.content));
}

TEST(upload, refuses_to_pause_and_shows_the_servers_report)
{
    rig::receiver server(upload_server({.report_interval = 0s,
                                        .on_report =
                                            [](rig::report& figures) {
                                                // The figures differ, so that a mix-up of fields
                                                // shows. ec_counter1 has to stay 0 although
                                                // fec_packets is 78.
                                                figures.received = 1234;
                                                figures.resend_recovered = 56;
                                                figures.fec_packets = 78;
                                            },
                                        .confirm_upload = false}));
    upload_host sender(server.local(), 100'000);
    ASSERT_EQ(sender.start(), VEMO_OK);

    const auto answer = server.ask(rig::make_message(104));
    ASSERT_TRUE(answer);
    EXPECT_EQ(rig::reader(answer->data, 12).u32(),
              static_cast<std::uint32_t>(rig::reply_status::not_supported));
    EXPECT_TRUE(server.wait_for_bytes(sender.content.size()));

    ASSERT_TRUE(server.send_report());
    stream_stats stats;
    stats.status.server_address[0] = 'x';
    EXPECT_EQ(vemo_get_stats(sender.handle, &stats.status, &stats.net, &stats.ec), VEMO_OK);
    EXPECT_EQ(stats.status.state, VEMO_STATE_CONNECTED);
    EXPECT_FALSE(stats.status.secure);
    EXPECT_EQ(stats.status.server_address[0], 'x');
    EXPECT_EQ(stats.net.recv, 1234u);
    EXPECT_EQ(stats.ec.ec_counter2, 56u);
    EXPECT_EQ(stats.ec.ec_counter1, 0u);
}

TEST(upload, slows_down_to_the_servers_play_rate)
{
    // A tenth of 1000 packets a second is 100, so the 100 packets of the file take about a second,
    // against a tenth of one at the full rate. The bound of 800 ms lies between.
    rig::receiver server(upload_server_answering([](rig::upload_reply& reply) { reply.packet_rate = 1000; }));
    upload_host sender(server.local(), 100 * upload_payload);
    std::filesystem::resize_file(sender.path, 0);
    // The growing file is empty at first, so no content can go out before the play rate has been
    // read.
    sender.config.upload_flag_a = 1;
    ASSERT_EQ(sender.start(), VEMO_OK);

    const auto start = std::chrono::steady_clock::now();
    server.send(rig::make_message(119, rig::writer().u32(std::bit_cast<std::uint32_t>(0.1f))));
    ASSERT_TRUE(server.ask(rig::make_message(104))) << "its answer shows that the play rate has been read";
    append(sender.path, sender.content);
    ASSERT_TRUE(sender.wait_until_sent(std::ssize(sender.content)));
    EXPECT_GT(std::chrono::steady_clock::now() - start, 800ms);
}

std::size_t heap_in_use()
{
    // A weak symbol that nobody defines has a null address, so the call is made only when a
    // sanitizer runtime is linked in.
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const auto heap = mallinfo2();
    // glibc leaves blocks that it maps one by one out of uordblks, so large buffers would be
    // missed without hblkhd.
    return heap.uordblks + heap.hblkhd;
}

TEST(upload, needs_no_more_memory_for_a_large_file_than_for_a_small_one)
{
    const auto heap_after_sending = [](std::size_t size) {
        rig::receiver server(upload_server({.keeps = rig::keep::counts, .confirm_upload = false}));
        // The test holds no content of its own: the file gets its size as a hole, and the server
        // keeps counts, so the heap shows what the upload needs.
        upload_host sender(server.local(), 0);
        std::filesystem::resize_file(sender.path, size);
        sender.config.max_bitrate = sender.config.target_bitrate = 100'000'000;
        EXPECT_EQ(sender.start(), VEMO_OK);
        EXPECT_TRUE(server.wait_until([](const auto& seen) { return seen.session().upload_complete; }, 120s));
        // Measured while the sender and the server still exist, since the return value is computed
        // before the locals are destroyed.
        return heap_in_use();
    };
    const std::size_t small = heap_after_sending(100'000);
    // The margin is a hundredth of the large file, so a sender that held on to even a small share
    // of it would fail.
    EXPECT_LT(heap_after_sending(30'000'000), small + 300'000);
}

}  // namespace
}  // namespace vemo::test
