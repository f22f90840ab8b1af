// Streams over TCP and TLS. SIGPIPE keeps its default action here, so raising it ends the test program.

#include "end_to_end/host.h"
#include "support/openssl_server.h"
#include "support/process.h"
#include "support/socket_creations.h"
#include "support/tcp_peer.h"
#include "support/wait.h"

#include <gmock/gmock.h>

#include <future>

namespace vemo::test {
namespace {

constexpr pacing at_once{.bitrate = 0};

std::string request_with(const rig::bytes& stream)
{
    return "POST /cam1 HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n" + std::string(stream.begin(), stream.end());
}

struct tcp_host : host {
    tcp_host(std::uint16_t port, std::int32_t protocol) : host(rig::endpoint{.port = port})
    {
        config.protocol = protocol;
    }
};

void expect_lost(host& sender)
{
    const rig::bytes unit = rig::synthetic_stream(1);
    ASSERT_TRUE(wait_until([&] { return sender.send_unit(unit) == VEMO_ERROR_NOT_CONNECTED; }));
    EXPECT_EQ(sender.stats().status.state, VEMO_STATE_DISCONNECTED);
}

TEST(tcp, delivers_the_header_and_every_byte_when_closed_right_after_the_last_send)
{
    // More than the sockets hold, so most of it is still in the library when the close begins.
    const rig::bytes stream = rig::synthetic_stream(4000);
    const std::string expected = request_with(stream);  // Made first: the close waits only 2 s for the read.
    tcp_peer server;
    tcp_host sender(server.port(), VEMO_PROTOCOL_TCP);
    ASSERT_EQ(sender.open(), VEMO_OK);
    EXPECT_EQ(sender.stats().status.state, VEMO_STATE_CONNECTED);
    ASSERT_EQ(sender.send(stream, at_once), VEMO_OK);

    const auto closing = std::async(std::launch::async, [&] { sender.close(); });
    EXPECT_TRUE(server.read() == expected);
    EXPECT_TRUE(server.ended_cleanly());
    server.close();
}

TEST(tls, delivers_the_header_and_every_byte_when_closed_right_after_the_last_send)
{
    const rig::bytes stream = rig::synthetic_stream(1000);
    const openssl_server server(trusted_identity());
    tcp_host sender(server.port(), VEMO_PROTOCOL_TLS);
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(stream, at_once), VEMO_OK);
    sender.close();

    // It prints what it has decrypted, and then DONE for a close notification.
    const std::string expected = request_with(stream) + "DONE";
    EXPECT_TRUE(wait_until([&] { return server.has_printed(expected); }));
}

TEST(tls, checks_the_certificate_even_when_the_dtls_check_is_off)
{
    const openssl_server server(self_signed_identity());
    tcp_host sender(server.port(), VEMO_PROTOCOL_TLS);
    sender.config.disable_cert_verification = 1;
    EXPECT_EQ(sender.open(), VEMO_ERROR);
}

TEST(tls, gives_up_a_silent_server_after_the_streams_time_out)
{
    tcp_peer server;
    tcp_host sender(server.port(), VEMO_PROTOCOL_TLS);
    sender.config.timeout = 2000;

    const rig::time_point start = rig::clock::now();
    EXPECT_EQ(sender.open(), VEMO_ERROR);
    EXPECT_LT(rig::clock::now() - start, 15s);  // The default is 25 s.
    EXPECT_EQ(server.read().find("POST"), std::string::npos);
}

// A host may start other programs while it streams, such as its encoder. A socket of the library's that one
// of them inherited would keep its port taken, and a TCP connection open past the host's close.
TEST(tcp, keeps_the_library_s_sockets_out_of_the_programs_that_the_host_starts)
{
    const int inheritable_before = inheritable_sockets;
    tcp_peer tcp_server;
    tcp_host over_tcp(tcp_server.port(), VEMO_PROTOCOL_TCP);
    ASSERT_EQ(over_tcp.open(), VEMO_OK);
    rig::receiver udp_server;
    host over_udp(udp_server.local());
    ASSERT_EQ(over_udp.open(), VEMO_OK);

    // Past the standard three, the descriptors that the shell was given: sockets show as "socket:[N]".
    const std::string inherited =
        run("for each in /proc/$$/fd/*; do echo \"${each##*/} $(readlink \"$each\")\"; done");
    EXPECT_THAT(inherited, testing::Not(testing::ContainsRegex("(^|\n)([3-9]|[1-9][0-9]+) socket:")))
        << inherited;
    // A program that another thread of the host starts while a socket is being made must not get it either.
    EXPECT_EQ(inheritable_sockets - inheritable_before, 0);
}

TEST(tcp, tells_the_host_when_the_server_resets)
{
    tcp_peer server;
    tcp_host sender(server.port(), VEMO_PROTOCOL_TCP);
    ASSERT_EQ(sender.open(), VEMO_OK);
    server.reset();
    expect_lost(sender);
}

TEST(tls, tells_the_host_when_the_server_dies)
{
    std::optional<openssl_server> server(std::in_place, trusted_identity());
    tcp_host sender(server->port(), VEMO_PROTOCOL_TLS);
    ASSERT_EQ(sender.open(), VEMO_OK);
    server.reset();
    expect_lost(sender);
}

void expect_prompt_close_with_a_full_pipe(host& sender)
{
    const rig::bytes stream = rig::synthetic_stream(100);
    for (int round = 0; round < 100; ++round) ASSERT_EQ(sender.send(stream, at_once), VEMO_OK);

    const rig::time_point start = rig::clock::now();
    sender.close();
    EXPECT_LT(rig::clock::now() - start, 15s);  // The drain takes 2 s; without its limit there is no end.
}

TEST(tcp, closes_although_the_server_has_stopped_reading)
{
    tcp_peer server;
    tcp_host sender(server.port(), VEMO_PROTOCOL_TCP);
    ASSERT_EQ(sender.open(), VEMO_OK);
    expect_prompt_close_with_a_full_pipe(sender);
}

TEST(tls, closes_although_the_server_has_stopped_reading)
{
    openssl_server server(trusted_identity());
    tcp_host sender(server.port(), VEMO_PROTOCOL_TLS);
    ASSERT_EQ(sender.open(), VEMO_OK);
    server.stop_reading();
    expect_prompt_close_with_a_full_pipe(sender);
}

}  // namespace
}  // namespace vemo::test
