/*
 * Drives a push session through its handshake against the rig's receiver, and checks what it asks
 * for, which replies it accepts and what remains after a stop. A typical test changes the settings
 * or the server's replies, connects, and then compares the sink's status with the listener's
 * counts and the recorded datagrams. Settings, options and reply edits must be in place before the
 * start, while hooks in `before_start` reach the sink itself. Time moves only when a test advances
 * the clock, so time-outs are checked to within a fraction of a second.
 */
#include "core/common/security/dtls_report_code.h"
#include "sinks/push/push_fixture.h"

namespace vemo::test {
namespace {

using push_connect = push_fixture;
using testing::SizeIs;
namespace id = rig::message_id;

// The alias replaces the stream name in the request, and a maximum latency of -1 is sent as 4000
// ms. The password does travel in the request, but it must not be readable in any recorded
// datagram.
TEST_F(push_connect, the_request_carries_the_settings_under_the_exchanged_key)
{
    options.fec = {.enabled = true, .overhead = 20, .block_ms = 50};
    options.arq_enabled = false;
    options.stop_on_drop = options.request_bit2 = true;
    settings.timing.max_latency = -1;
    settings.alias = "alias";
    settings.multiplexed = settings.bonding_option = true;
    settings.max_streams = 2;
    before_start = [&] { sink->set_rtmp_info({.texts = {"a", "b", "c", "d"}}); };
    edit_replies([](rig::connect_reply& reply) { reply.name = "one.two.three"; });

    ASSERT_TRUE(start());
    // Between the start and the server's reply the session takes no data and has no connected
    // text.
    EXPECT_FALSE(send());
    EXPECT_EQ(sink->get_connected_text(), "");
    ASSERT_TRUE(poll_until([&] { return listener->ready == 1; }));
    // Of the three parts in the server's name, the text keeps the first two.
    EXPECT_EQ(sink->get_connected_text(), "one.two");

    const rig::connect_request request = server.session().request;
    EXPECT_EQ(request.id, id::connect_multiplexed);
    EXPECT_EQ(request.user + "/" + request.password + "/" + request.stream, "user/secret/alias");
    EXPECT_EQ(request.first_flags, 0x1C);
    EXPECT_EQ(request.second_flags, 0x0B);
    EXPECT_EQ(request.latency_ms, 4000u);
    EXPECT_EQ(request.fec.overhead_percent, 20);
    EXPECT_EQ(request.max_streams, 2u);
    EXPECT_EQ(request.packet_rate, 913u);
    // The port that the request states must be the one that the server saw it come from.
    EXPECT_EQ(request.local_port, server.session().from.port);
    EXPECT_EQ(request.rtmp.value().texts[3], "d");
    EXPECT_FALSE(server.recorded().wire_contains("secret"));
}

// A timed session exchanges keys before it connects, with a port test ahead of that if asked for.
// An untimed one sends its connect request straight away. A server that does not support the key
// exchange does not end the session, which goes on to the connect request.
TEST_F(push_connect, the_first_request_depends_on_the_kind_of_session)
{
    const auto requests = [&] {
        std::vector<std::uint32_t> ids;
        for (const auto& message : server.recorded().messages)
            if (message.from.port == network->getPort(0)) ids.push_back(message.id);
        return ids;
    };
    options.port_test_first = true;
    ASSERT_EQ(connect(), status_code::none);
    EXPECT_THAT(requests(), testing::ElementsAre(id::port_test, id::key_exchange, id::connect));
    EXPECT_EQ(listener->port_tests, 1);

    options.port_test_first = false;
    options.sink.untimed = true;
    ASSERT_EQ(connect(), status_code::none);
    EXPECT_THAT(requests(), testing::ElementsAre(id::connect));

    options.sink.untimed = false;
    server.configure([](auto& receiver) { receiver.key_exchange_status = rig::reply_status::not_supported; });
    ASSERT_EQ(connect(), status_code::none);
    EXPECT_THAT(requests(), testing::ElementsAre(id::key_exchange, id::connect));
}

TEST_F(push_connect, a_reply_that_cannot_be_accepted_fails_with_its_status)
{
    using enum rig::reply_status;
    const auto refusal = [](rig::reply_status status) {
        return [status](rig::connect_reply& reply) { reply.status = status; };
    };
    // With a key agreement asked for, the malformed public key in the last case is an error.
    // Without one, the same key is ignored, as the FEC and latency test shows.
    settings.agree_key = true;
    // The rate matters for the latency case: 60 seconds at 20'000 packets a second would span
    // 1'200'000 packets, and that reply is turned down as too much.
    settings.stream.params.packet_rate = 20'000;
    const std::pair<reply_edit, status_code> cases[] = {
        {refusal(not_supported), status_code::protocol},
        {refusal(busy), status_code::full},
        {refusal(already_connected), status_code::rejected},
        {refusal(authentication), status_code::authentication},
        {refusal(qos_error), status_code::unknown},
        {[](auto& reply) { reply.latency_ms = 60'000; }, status_code::bitrate_latency_too_high},
        {[](auto& reply) { reply.public_key = {1}; }, status_code::protocol},
    };
    for (const auto& [edit, expected] : cases) {
        edit_replies(edit);
        EXPECT_EQ(connect(), expected);
        EXPECT_EQ(listener->ready, 0);
        EXPECT_FALSE(send());
    }
}

// The session wants an MTU of 1600, so a server that allows 0 or 1500 is too small and one that
// allows 9000 will do. The third case allows 9000 as well, but its server version makes the
// session fail with a protocol error.
TEST_F(push_connect, a_custom_mtu_needs_the_servers_consent)
{
    before_start = [&] { sink->set_accumulation(1600, 10); };
    const std::pair<reply_edit, status_code> cases[] = {
        {[](auto& reply) { reply.max_mtu = 0; }, status_code::mtu_too_large},
        {[](auto& reply) { reply.max_mtu = 1500; }, status_code::mtu_too_large},
        {[](auto& reply) {
             reply.max_mtu = 9000, reply.server = {1, 13, 0, 32999};
         },
         status_code::protocol},
        {[](auto& reply) { reply.max_mtu = 9000; }, status_code::none},
    };
    for (const auto& [edit, expected] : cases) {
        edit_replies(edit);
        EXPECT_EQ(connect(), expected);
    }
}

// Values in the reply replace the session's own, so an overhead of 20 becomes 35. An overhead of
// -100 leaves FEC enabled at the default overhead, and build 10971 switches it off altogether.
// With the last server version the session's 20 stays, and only the code changes.
TEST_F(push_connect, the_server_has_the_last_word_on_fec_and_latency)
{
    options.fec = {.enabled = true, .overhead = 20};
    const std::pair<reply_edit, fec_settings> cases[] = {
        {[](auto& reply) {
             reply.fec = {true, true, 35, 60, 'U'};
         },
         {true, true, 35, 60, 'U'}},
        {[](auto& reply) { reply.fec.overhead_percent = -100; }, {.enabled = true}},
        {[](auto& reply) { reply.server.build = 10971; }, {}},
        {[](auto& reply) {
             reply.server = {1, 7, 1, 14599};
         },
         {.enabled = true, .overhead = 20, .code = 'U'}},
    };
    for (const auto& [edit, expected] : cases) {
        edit_replies(edit);
        ASSERT_EQ(connect(), status_code::none);
        EXPECT_EQ(sink->get_fec_config(), expected);
    }

    // A key that nobody asked for changes nothing.
    edit_replies([](auto& reply) { reply.latency_ms = 2500, reply.public_key = {1}; });
    ASSERT_EQ(connect(), status_code::none);
    EXPECT_EQ(sink->get_latency(), 2500);
    EXPECT_TRUE(send());
}

TEST_F(push_connect, a_start_that_fails_tells_the_listener_unless_it_is_silent)
{
    // Holds its port for the whole test, so a session that insists on the same one cannot bind.
    const rig::udp_socket taken;
    const push_start_options sound = settings;
    const std::pair<std::function<void()>, status_code> cases[] = {
        {[&] { settings.server_host = ""; }, status_code::resolve},
        {[&] { settings.local_nic = "127.0.0.1", settings.fixed_local_port = taken.local().port; },
         status_code::network},
        {[&] { settings.alias.assign(1400, 'x'), options.sink.untimed = true; }, status_code::error},
    };
    for (const auto& [spoil, expected] : cases) {
        for (const bool silent : {false, true}) {
            // Each round begins from the unspoiled settings. `options` is not restored, so the
            // case that changes it has to stay last.
            settings = sound;
            settings.silent = silent;
            spoil();
            EXPECT_FALSE(start());
            EXPECT_EQ(sink->status(), expected);
            EXPECT_EQ(sink->state(), sink_state::idle);
            // Compares a count with a flag: one failure when the start is not silent, none when it
            // is.
            EXPECT_EQ(listener->failures, !silent);
        }
    }
}

TEST_F(push_connect, an_unanswered_connect_request_times_out_when_it_was_told_to)
{
    settings.connect_timeout = 2s;
    // The key exchange is still answered, so the session stops at its second datagram, the connect
    // request.
    server.configure([](auto& receiver) { receiver.ignored_requests = {id::connect}; });
    start();
    ASSERT_TRUE(poll_until([&] { return network->sent.size() == 2; }));
    // The two steps enclose the limit of 2 seconds: 1900 ms pass quietly, and 2100 ms bring the
    // time-out.
    advance(1900ms);
    EXPECT_EQ(listener->failures, 0);
    advance(200ms);
    EXPECT_EQ(sink->status(), status_code::timeout);
    EXPECT_EQ(listener->failures, 1);
}

TEST_F(push_connect, a_session_that_connects_late_gets_its_whole_time_out)
{
    settings.timeout = 5s;
    start();
    // Moves the clock without polling, so the connection comes about 4.4 seconds after the start.
    // Four more seconds make 8.4, which would exceed the 5 seconds if they ran from the start. Six
    // seconds after connecting, the session does time out.
    clock.advance(4400ms);
    ASSERT_TRUE(poll_until([&] { return listener->ready == 1; }));
    for (int second = 0; second < 4; ++second) advance(1s);
    EXPECT_EQ(listener->failures, 0);
    advance(2s);
    EXPECT_EQ(sink->status(), status_code::timeout);
}

TEST_F(push_connect, the_password_does_not_follow_a_rejected_certificate)
{
    // With a silent server there is no reply to act on, so what follows the key exchange is due to
    // the certificate report alone.
    server.set_silent(true);
    for (const bool verify : {true, false}) {
        before_start = [&] { sink->set_certificate_verification(verify); };
        start();
        sink->on_dtls_report_status(dtls_report_code::not_verified, false);
        advance(0ms);
        EXPECT_EQ(listener->failures, verify);
        // Reads the message id of the last datagram sent. With verification it is still the key
        // exchange, so the connect request with the password never left. Without verification the
        // session goes on to connect.
        EXPECT_EQ(rig::reader(network->sent.back().second, 20).u32(),
                  verify ? id::key_exchange : id::connect);
    }
}

// The listener is told only of the connection to the second server. The payload arrives there
// whole, while its first 32 bytes and the password appear nowhere in the recorded datagrams.
TEST_F(push_connect, a_redirect_starts_over_with_new_keys)
{
    rig::receiver second({.local = {"127.0.0.2"}, .report_interval = 0s});
    server.redirect_to(second.local());
    options.sink.header_pool = true;
    settings.agree_key = true;
    ASSERT_EQ(connect(), status_code::none);
    EXPECT_EQ(listener->ready, 1);
    EXPECT_EQ(sink->get_server_address().host, "127.0.0.2");

    ASSERT_TRUE(send());
    ASSERT_TRUE(second.wait_for_bytes(unit.size()));
    EXPECT_EQ(second.payload(), unit);
    EXPECT_FALSE(second.recorded().wire_contains("secret"));
    EXPECT_FALSE(second.recorded().wire_contains(byte_view(unit).first(32)));
}

TEST_F(push_connect, a_redirect_without_a_port_keeps_the_port_and_a_circle_of_them_ends)
{
    // Port 0 leaves the session's port as it was, so the server sends the session back to itself
    // each time.
    server.redirect_to({"127.0.0.1", 0});
    EXPECT_EQ(connect(), status_code::protocol);
    // The first request and 16 redirects that were followed make 17. The next redirect ends the
    // session with a protocol error.
    EXPECT_THAT(server.recorded().connects, SizeIs(17));
}

TEST_F(push_connect, a_stop_during_the_pause_before_a_restart_is_final)
{
    server.redirect_to(server.local());
    start();
    // The network losing its handler marks the pause: the old session has let go and the new one
    // has not begun.
    ASSERT_TRUE(poll_until([&] { return !network->has_handler; }));
    sink->stop();
    // Cleared after the stop, so anything found later would come from the restart that should no
    // longer happen.
    network->sent.clear();
    advance(1s);

    EXPECT_THAT(network->sent, SizeIs(0));
    EXPECT_EQ(sink->state(), sink_state::idle);
    // A restart that was still pending would hold the sink or its listener and raise these counts.
    EXPECT_EQ(listener.use_count(), 1);
    EXPECT_EQ(sink.use_count(), 1);
}

TEST_F(push_connect, a_multiplexed_session_takes_streams_up_to_its_limit_and_never_a_ninth)
{
    ASSERT_EQ(connect(), status_code::none);
    EXPECT_EQ(sink->add_multiplexed_stream("plain", nullptr), std::nullopt);

    settings.multiplexed = true;
    // A limit of 2 allows two streams, while 0 and 20 both come to eight.
    for (const auto& [limit, taken] : {std::pair{2, 2}, {0, 8}, {20, 8}}) {
        settings.max_streams = limit;
        ASSERT_EQ(connect(), status_code::none);
        // The overlong name is refused without using up a place, since the next stream still gets
        // index 0.
        EXPECT_EQ(sink->add_multiplexed_stream(std::string(1500, 'x'), nullptr), std::nullopt);
        const rtmp_info rtmp{.text5 = "five"};
        for (int index = 0; index < taken; ++index)
            EXPECT_EQ(sink->add_multiplexed_stream("s" + std::to_string(index), &rtmp), index);
        EXPECT_EQ(sink->add_multiplexed_stream("more", nullptr), std::nullopt);
    }
    // Eight streams belong to the last session, the one with a limit of 20.
    ASSERT_TRUE(
        server.wait_until([](const rig::recording& r) { return r.session().added_streams.size() == 8; }));
    const rig::added_stream last = server.session().added_streams.back();
    // The last stream is named s7, has index 7 and brings its fifth text, which together read
    // "s77five".
    EXPECT_EQ(last.name + std::to_string(last.index) + last.rtmp.value().texts[4], "s77five");
}

TEST_F(push_connect, the_sources_encryption_comes_off_only_where_packets_may_be_copied)
{
    const bytes key = random_bytes(16);
    bytes secret = unit;
    rig::packet_cipher(key).apply(7, secret);
    for (const bool may_copy : {false, true}) {
        options.sink.header_pool = may_copy;
        ASSERT_EQ(connect(), status_code::none);
        sink->set_source_encryption(0, key);
        // Without leave to copy, the packet is refused rather than sent on with the source's
        // encryption still in place.
        EXPECT_EQ(send(source_packet(secret, from_hex("14 0700000000"))), may_copy);
    }
    // The last datagram comes from the round that may copy. Behind its first 12 bytes it holds the
    // sync header and the unit in plain form.
    EXPECT_EQ(bytes_from(network->sent.back().second, 12), joined({sync_header, unit}));
}

TEST_F(push_connect, a_packet_that_gains_a_flow_byte_and_a_nonce_arrives_whole)
{
    // A server older than the short stream id leaves the flow id to the source header, which then grows by a
    // byte, and the agreed key adds a nonce behind it.
    settings.agree_key = true;
    settings.encoder = {.max_bitrate = 5'000'000, .setter = [](std::uint32_t, bool) {}};
    edit_replies([](auto& reply) { reply.server = {1, 7, 0, 14000}; });
    ASSERT_EQ(connect(), status_code::none);

    const buffer_handle packet = source_packet(unit);
    // Taken before the send, so that a change to the source's own buffer would show in the
    // comparison afterwards.
    const bytes delivered = bytes_from(packet.bytes(), 0);
    ASSERT_TRUE(send(packet));
    ASSERT_TRUE(server.wait_for_bytes(unit.size()));
    EXPECT_EQ(server.payload(), unit);
    EXPECT_EQ(bytes_from(packet.bytes(), 0), delivered) << "the source's buffer is not the one that grew";
    EXPECT_FALSE(server.recorded().wire_contains(byte_view(unit).first(32)));
}

TEST_F(push_connect, a_tcp_forwarder_leads_to_the_servers_host_for_as_long_as_the_session_runs)
{
    using tcp = asio::ip::tcp;
    const tcp::endpoint any_port{asio::ip::address_v4::loopback(), 0};
    tcp::acceptor remote(io, any_port);
    // The temporary acceptor picks a free port and closes at the end of the statement, which
    // leaves the port open for the forwarder to bind. `remote` stays open, as it plays the service
    // behind the server's host.
    const tcp::endpoint entrance = tcp::acceptor(io, any_port).local_endpoint();
    options.tcp_forward = {.local_port = entrance.port(), .remote_port = remote.local_endpoint().port()};
    ASSERT_EQ(connect(), status_code::none);

    tcp::socket client(io);
    client.connect(entrance);
    asio::write(client, asio::buffer(unit));
    tcp::socket forwarded = remote.accept();
    // Polling runs the session's handlers until all the bytes written by the client have come
    // through.
    ASSERT_TRUE(poll_until([&] { return forwarded.available() == unit.size(); }));

    sink->stop();
    // Runs the handlers that the stop left behind, so that the entrance is closed before the next
    // connection is tried.
    advance(0ms);
    error_code refused;
    tcp::socket(io).connect(entrance, refused);
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vemo::test
