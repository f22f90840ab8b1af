// Opening, holding, losing and closing a session, as the host and the server each see it.

#include "end_to_end/host.h"
#include "support/log_lines.h"
#include "support/wait.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

namespace vemo::test {
namespace {

using rig::reply_status;
namespace message_id = rig::message_id;

void expect_encrypted_connect(const rig::recording& seen)
{
    const auto connects = seen.messages_with(message_id::connect);
    ASSERT_FALSE(connects.empty());
    EXPECT_TRUE(std::ranges::all_of(connects, &rig::control_message::encrypted));
    EXPECT_FALSE(seen.wire_contains(host::password));
    EXPECT_EQ(seen.connects.at(0).password, host::password);
}

TEST(session, opens_with_an_encrypted_connect_request_that_describes_the_stream)
{
    rig::receiver server;
    host sender(server.local());
    sender.config.max_latency = 1500;
    sender.config.fec_overhead = 20;
    sender.config.stop_on_drop = 1;
    ASSERT_EQ(sender.open(), VEMO_OK);

    expect_encrypted_connect(server.recorded());
    const rig::session_record seen = server.session();
    EXPECT_EQ(seen.request.size, 351u);
    EXPECT_EQ(seen.request.user, host::user);
    EXPECT_EQ(seen.request.stream, host::stream_id);
    EXPECT_EQ(seen.request.latency_ms, 1500u);
    EXPECT_EQ(seen.request.max_bitrate, 8'000'000u);
    EXPECT_EQ(seen.request.packet_rate, 913u);
    EXPECT_EQ(seen.request.fec.overhead_percent, 20);
    EXPECT_EQ(seen.request.local_port, seen.from.port);
    EXPECT_TRUE(seen.request.stops_on_drop());
}

TEST(session, follows_a_redirect_with_a_new_key_exchange)
{
    rig::receiver first;
    rig::receiver second;
    first.redirect_to(second.local());
    host sender(first.local());
    const rig::bytes stream = rig::synthetic_stream(20);

    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(stream), VEMO_OK);
    EXPECT_TRUE(arrives(second, stream));
    expect_encrypted_connect(first.recorded());
    expect_encrypted_connect(second.recorded());
}

TEST(session, maps_each_refusal_to_its_result)
{
    const std::pair<reply_status, vemo_result> refusals[] = {
        {reply_status::authentication, VEMO_ERROR_AUTHENTICATION},
        {reply_status::server_full, VEMO_ERROR_SERVER_FULL},
        {reply_status::busy, VEMO_ERROR_SERVER_FULL},
        {reply_status::pid_error, VEMO_ERROR_PROTOCOL},
        {reply_status::not_supported, VEMO_ERROR_PROTOCOL},
        {reply_status::already_connected, VEMO_ERROR},
        {reply_status::not_found, VEMO_ERROR},
    };
    rig::receiver server;
    for (const auto& [status, result] : refusals) {
        server.refuse(status);
        host sender(server.local());
        EXPECT_EQ(sender.open(), result) << "status " << static_cast<int>(status);
        EXPECT_EQ(sender.handle, nullptr);
    }
}

TEST(session, times_out_when_the_server_never_answers)
{
    rig::receiver server({.silent = true});
    host sender(server.local());
    sender.config.timeout = 2000;
    EXPECT_EQ(sender.open(), VEMO_ERROR_TIMEOUT);
    EXPECT_GT(server.recorded().messages_with(message_id::key_exchange).size(), 1u);
}

TEST(session, tries_each_of_three_servers_once)
{
    std::array<rig::receiver, 3> servers;
    const std::vector addresses{servers[0].local(), servers[1].local(), servers[2].local()};
    for (rig::receiver& server : servers) server.refuse(reply_status::server_full);
    EXPECT_EQ(host(addresses).open(), VEMO_ERROR_SERVER_FULL);
    for (const rig::receiver& server : servers) EXPECT_EQ(server.recorded().connects.size(), 1u);

    // The first try goes to a random server, so each one takes its turn at being the only one that accepts.
    const rig::bytes stream = rig::synthetic_stream(5);
    for (rig::receiver& server : servers) {
        server.refuse(reply_status::ok);
        host sender(addresses);
        ASSERT_EQ(sender.open(), VEMO_OK);
        ASSERT_EQ(sender.send(stream), VEMO_OK);
        EXPECT_TRUE(arrives(server, stream));
        server.refuse(reply_status::server_full);
    }
}

TEST(session, calls_back_exactly_once_after_an_asynchronous_open)
{
    struct outcome {
        std::atomic<std::int32_t> state = -1;
        std::atomic<vemo_result> error = VEMO_OK;
        std::atomic<int> calls = 0;
    };
    const auto note = [](std::int32_t state, vemo_result error, void*, void* user) {
        auto& seen = *static_cast<outcome*>(user);
        seen.state = state;
        seen.error = error;
        ++seen.calls;
    };
    for (const bool accepted : {true, false}) {
        outcome seen;
        rig::receiver server;
        if (!accepted) server.refuse(reply_status::authentication);
        host sender(server.local());
        sender.config.auto_reconnect = 0;

        ASSERT_EQ(vemo_open_stream_async(note, &seen, nullptr, &sender.handle, sender.config), VEMO_OK);
        ASSERT_TRUE(wait_until([&] { return seen.calls > 0; }));
        if (accepted) {
            // Losing the session afterwards is no longer the open's business.
            server.send(rig::make_disconnect(rig::disconnect_reason::stopped));
            ASSERT_TRUE(wait_until([&] { return sender.stats().status.state == VEMO_STATE_DISCONNECTED; }));
        }
        sender.close();
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.state, accepted ? VEMO_STATE_CONNECTED : VEMO_STATE_DISCONNECTED);
        EXPECT_EQ(seen.error, accepted ? VEMO_OK : VEMO_ERROR_AUTHENTICATION);
    }
}

TEST(session, an_asynchronous_open_that_fails_at_once_either_calls_back_or_returns_the_error)
{
    const auto note = [](std::int32_t, vemo_result error, void*, void* sum) {
        *static_cast<std::atomic<vemo_result>*>(sum) += error;
    };
    std::atomic<vemo_result> reported = VEMO_OK;
    rig::receiver server;
    host sender(server.local());
    sender.config.auto_reconnect = 0;

    // Only the cipher notices the digits behind the 64th.
    const std::string long_key(66, 'a');
    sender.config.encryption_type = VEMO_CIPHER_AES256;
    sender.config.encryption_key = long_key.c_str();
    EXPECT_EQ(vemo_open_stream_async(note, &reported, nullptr, &sender.handle, sender.config), VEMO_ERROR);
    EXPECT_EQ(sender.handle, nullptr);

    // No machine has this address, so no socket can be bound to it.
    const vemo_local_nic absent{"192.0.2.1"};
    sender.use_cipher(VEMO_CIPHER_NONE);
    sender.config.local_nics = &absent;
    sender.config.num_local_nics = 1;
    ASSERT_EQ(vemo_open_stream_async(note, &reported, nullptr, &sender.handle, sender.config), VEMO_OK);
    ASSERT_TRUE(wait_until([&] { return reported != VEMO_OK; }));
    sender.close();
    EXPECT_EQ(reported, VEMO_ERROR_NETWORK);
}

/// Reads a stream's statistics without pause, as a host's monitoring thread might.
std::jthread poll_statistics(const host& sender)
{
    return std::jthread([&sender](const std::stop_token& stop) {
        for (; !stop.stop_requested(); std::this_thread::sleep_for(100us)) sender.stats();
    });
}

TEST(session, reconnects_to_a_restarted_server)
{
    rig::receiver server;
    host sender(server.local());
    sender.config.timeout = 2000;
    const rig::bytes stream = rig::synthetic_stream(50);
    const rig::byte_view unit = rig::byte_view(stream).first(rig::unit_size);
    ASSERT_EQ(sender.open(), VEMO_OK);
    const std::jthread monitor = poll_statistics(sender);

    server.restart();
    ASSERT_TRUE(wait_until([&] { return sender.send_unit(unit) != VEMO_OK; }));
    ASSERT_TRUE(wait_until([&] { return sender.send_unit(unit) == VEMO_OK; }));

    // The send that reconnected has delivered its data, so the stream goes on from its second unit.
    ASSERT_EQ(sender.send(rig::byte_view(stream).subspan(unit.size())), VEMO_OK);
    EXPECT_TRUE(arrives(server, stream));
    EXPECT_EQ(server.recorded().sessions.size(), 2u);
    expect_encrypted_connect(server.recorded());
    EXPECT_EQ(sender.stats().status.state, VEMO_STATE_CONNECTED);
    EXPECT_EQ(sender.stats().status.reconnects, 1u);
}

/// The local port of a descriptor that is an open socket, else -1.
int local_port_of(int descriptor)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

TEST(session, gives_the_socket_of_its_session_and_none_while_it_has_none)
{
    rig::receiver server;
    host sender(server.local());
    const rig::bytes stream = rig::synthetic_stream(2);
    const rig::byte_view unit = rig::byte_view(stream).first(rig::unit_size);
    const auto socket = [&] {
        std::int32_t number = -1;
        EXPECT_EQ(vemo_get_socket(sender.handle, &number), VEMO_OK);
        return number;
    };
    ASSERT_EQ(sender.open(), VEMO_OK);
    const std::int32_t first = socket();
    EXPECT_EQ(local_port_of(first), server.session().from.port);

    // A lost session's parts are stopped on the worker, which lets its thread end last. Its socket is
    // closed then, and a number that the process may give to another file must not be handed out.
    std::int32_t worker = 0;
    ASSERT_EQ(vemo_get_thread(sender.handle, &worker), VEMO_OK);
    server.send(rig::make_disconnect(rig::disconnect_reason::stopped));
    ASSERT_TRUE(
        wait_until([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(worker)); }));
    const std::int32_t between = socket();
    if (between != 0) {
        EXPECT_EQ(local_port_of(between), server.session().from.port) << between;
    }

    ASSERT_TRUE(wait_until([&] { return sender.send_unit(unit) == VEMO_OK; }));
    ASSERT_TRUE(server.wait_for_sessions(2));
    EXPECT_EQ(local_port_of(socket()), server.session().from.port);
}

TEST(session, shows_a_reports_figures_in_the_statistics)
{
    const rig::report figures{.received = 1001,
                              .reordered = 2,
                              .dropped = 33,
                              .duplicates = 4,
                              .bitrate = 5'000'000,
                              .packet_rate = 606,
                              .jitter_ms = 7,
                              .resends = 28,
                              .resend_recovered = 19,
                              .lost = 3,
                              .requests = 41,
                              .fec_packets = 120,
                              .fec_recovered = 11};
    rig::receiver server({.report_interval = 0s, .on_report = [&](rig::report& report) {
                              const std::uint32_t echo = report.echoed_time;
                              report = figures;
                              report.echoed_time = echo;
                          }});
    rig::lossy_link link(server.local(), rig::link_settings::both_ways({.delay = 40ms}));
    host sender(link.local());
    const rig::bytes stream = rig::synthetic_stream(10);
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(stream), VEMO_OK);
    ASSERT_TRUE(arrives(server, stream));
    ASSERT_TRUE(server.send_report());

    const auto [result, status, net, ec] = sender.stats();
    ASSERT_EQ(result, VEMO_OK);
    EXPECT_EQ(status.state, VEMO_STATE_CONNECTED);
    EXPECT_STREQ(status.server_address, "127.0.0.1");
    EXPECT_EQ(std::tuple(net.recv, net.net_counter1, net.dropped, net.duplicates),
              std::tuple(1001u, 2u, 33u, 4u));
    EXPECT_EQ(std::tuple(net.net_value1, net.net_value2, net.jitter), std::tuple(5'000'000u, 606u, 7u));
    EXPECT_EQ(std::tuple(ec.ec_counter0, ec.ec_counter2, ec.lost, ec.ec_counter6),
              std::tuple(28u, 19u, 3u, 41u));
    EXPECT_EQ(std::tuple(ec.ec_counter1, ec.ec_counter3), std::tuple(120u, 11u));
    EXPECT_GE(net.rtt, 75u);
    EXPECT_LT(net.rtt, 2000u);
    EXPECT_EQ(server.session().sender.rtt_ms, net.rtt);
    EXPECT_GE(server.session().sender.packets, 10u);
}

TEST(session, carries_an_rtmp_request_and_its_messages)
{
    rig::receiver server;
    host sender(server.local());
    vemo_rtmp_config rtmp{};
    rtmp.rtmp_text1 = "rtmp://127.0.0.1/live";
    rtmp.rtmp_text2 = "show";
    rtmp.rtmp_text5 = "spare";
    rtmp.rtmp_enabled = 1;
    const rig::bytes largest = rig::seeded_bytes(1389, 1);

    ASSERT_EQ(vemo_open_stream_with_rtmp(nullptr, &rtmp, &sender.handle, sender.config), VEMO_OK);
    ASSERT_EQ(vemo_send_rtmp_message(sender.handle, 18, 4000, 1, largest.data(), 1389), VEMO_OK);
    ASSERT_TRUE(server.wait_for_messages(message_id::custom));

    const rig::session_record seen = server.session();
    ASSERT_TRUE(seen.request.rtmp);
    EXPECT_EQ(seen.request.rtmp->texts, (std::vector<std::string>{rtmp.rtmp_text1, "show", "", "", "spare"}));
    EXPECT_TRUE(seen.request.rtmp->enabled);
    const rig::rtmp_message& message = seen.rtmp_messages.at(0);
    EXPECT_EQ(std::tuple(message.tag, message.value, message.flag), std::tuple(18u, 4000u, 1));
    EXPECT_EQ(message.data, largest);
}

TEST(session, fails_at_once_when_the_rtmp_texts_do_not_fit_the_connect_request)
{
    rig::receiver server;
    host sender(server.local());
    const std::string text(1200, 'x');
    const vemo_rtmp_config rtmp{.rtmp_text1 = text.c_str()};
    const library_log errors(VEMO_LOG_ERROR);

    const vemo_result result = vemo_open_stream_with_rtmp(nullptr, &rtmp, &sender.handle, sender.config);
    EXPECT_LT(result, VEMO_OK);
    EXPECT_NE(result, VEMO_ERROR_TIMEOUT);
    EXPECT_TRUE(server.recorded().connects.empty());
    EXPECT_TRUE(errors.contains("texts too long for a control packet")) << errors.text();
}

TEST(session, closes_with_five_disconnects_and_does_not_wait_for_a_dead_server)
{
    rig::receiver server;
    host sender(server.local());
    ASSERT_EQ(sender.open(), VEMO_OK);
    server.set_silent(true);

    const rig::time_point start = rig::clock::now();
    sender.close();
    // Waiting for an answer would take a request's time-out, which is 10 s.
    EXPECT_LT(rig::clock::now() - start, 3s);

    ASSERT_TRUE(server.wait_for_messages(message_id::disconnect, 5));
    EXPECT_EQ(server.recorded().messages_with(message_id::disconnect).size(), 5u);
    EXPECT_EQ(server.session().disconnect_reason, rig::disconnect_reason::stopped);
}

TEST(session, logs_no_password_and_no_key)
{
    const library_log all(VEMO_LOG_ALL);
    rig::receiver server(receiver_options_for(VEMO_CIPHER_AES128));
    host sender(server.local());
    sender.use_cipher(VEMO_CIPHER_AES128);
    EXPECT_EQ(vemo_configure_credentials("other", 5, "global-secret", 13), VEMO_OK);
    EXPECT_EQ(sender.open(), VEMO_OK);
    EXPECT_EQ(sender.send(rig::synthetic_stream(3)), VEMO_OK);
    EXPECT_TRUE(server.send_report());
    sender.close();
    std::string log = all.text();

    std::ranges::transform(log, log.begin(), [](unsigned char letter) { return std::tolower(letter); });
    EXPECT_NE(log.find("send_connect_msg"), std::string::npos);
    for (const char* secret : {host::password, "global-secret", sender.config.encryption_key})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(session, marks_each_step_of_its_stop_with_a_shaper_or_without)
{
    for (const std::int32_t queue : {0, 20}) {
        SCOPED_TRACE(queue);
        rig::receiver server;
        host sender(server.local());
        sender.config.max_delay_packets = queue;
        ASSERT_EQ(sender.open(), VEMO_OK);
        const library_log log(VEMO_LOG_ALL);
        sender.close();

        EXPECT_EQ(log.count("simple_tavrel::stop() pre scoped lock"), 2);  // It begins the next one too.
        EXPECT_EQ(log.count("simple_tavrel::stop() pre scoped locked"), 1);
        EXPECT_EQ(log.count("simple_tavrel::stop() post scoped leaky"), queue > 0 ? 1 : 0);
        EXPECT_EQ(log.count("simple_tavrel::stop() kthnksbb"), 1);
    }
}

std::ptrdiff_t entries_in(const char* directory)
{
    return std::ranges::distance(std::filesystem::directory_iterator(directory));
}

TEST(session, leaves_no_thread_or_descriptor_behind)
{
    rig::receiver refusing;
    rig::receiver server;
    refusing.refuse(reply_status::busy);
    const rig::bytes stream = rig::synthetic_stream(30);
    const std::ptrdiff_t threads = entries_in("/proc/self/task");
    const std::ptrdiff_t descriptors = entries_in("/proc/self/fd");

    for (int round = 0; round < 30; ++round) {
        EXPECT_EQ(host(refusing.local()).open(), VEMO_ERROR_SERVER_FULL);
        host sender(std::vector{refusing.local(), server.local()});
        sender.config.max_latency = 500;
        sender.config.fec_overhead = round % 2 * 20;
        ASSERT_EQ(sender.open(), VEMO_OK);
        const std::jthread monitor = poll_statistics(sender);
        ASSERT_EQ(sender.send(stream, {.bitrate = 0}), VEMO_OK);
        server.request({0, 1, 2});
        // In every third round the session's end races with the sends and with the close.
        if (round % 3 == 0) server.send(rig::make_disconnect(rig::disconnect_reason::stopped));
        sender.send(stream, {.bitrate = 0});
    }

    // A thread that has been joined can stay listed for a moment.
    EXPECT_TRUE(wait_until([&] { return entries_in("/proc/self/task") <= threads; }));
    EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
}

}  // namespace
}  // namespace vemo::test
