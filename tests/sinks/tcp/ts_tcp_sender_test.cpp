#include "sinks/tcp/ts_tcp_sender.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/openssl_server.h"
#include "support/tcp_peer.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <future>

namespace vemo::test {
namespace {

using state = TsTcpSender::connection_state;
constexpr auto tls = TsTcpSender::transport::tls;
constexpr std::size_t mebibyte = 1024 * 1024;
const std::string root_header = "POST / HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";

buffer_handle buffer_of(std::string_view text)
{
    return buffer_handle::copy_of(bytes_of(text));
}

class ts_tcp_sender_test : public testing::Test {
protected:
    bool open(TsTcpSender::options settings)
    {
        sender = std::make_unique<TsTcpSender>();
        sender->start(std::move(settings));
        return sender->wait_connected();
    }

    /// Lets time run, so that a sender that is left connected gets through its drain.
    void stop_in_time()
    {
        const auto stopping = std::async(std::launch::async, [&] { sender->stop(); });
        while (stopping.wait_for(1ms) != std::future_status::ready) {
            time.advance(500ms);
        }
    }

    void TearDown() override { stop_in_time(); }

    manual_clock time;
    log_capture log;
    tcp_peer server;
    std::unique_ptr<TsTcpSender> sender = std::make_unique<TsTcpSender>();
};

TEST_F(ts_tcp_sender_test, puts_the_request_header_before_all_data)
{
    const std::pair<const char*, std::string> paths[] = {
        {"live", "/live"}, {"/a/b?c=d", "/a/b?c=d"}, {"", "/"}};
    for (const auto& [path, target] : paths) {
        tcp_peer peer;
        sender = std::make_unique<TsTcpSender>();
        ASSERT_TRUE(sender->SendData(buffer_of("early")));
        sender->start({.host = "localhost", .port = peer.port(), .path = path});

        const std::string expected = "POST " + target + " HTTP/1.1\r\nHOST: localhost\r\n\r\nearly";
        EXPECT_EQ(peer.read(expected.size()), expected);
    }
}

TEST_F(ts_tcp_sender_test, delivers_every_byte_when_stopped_right_after_the_last_send)
{
    ASSERT_TRUE(open({.host = "127.0.0.1", .port = server.port()}));
    // A reply that the sender leaves unread would turn its close into a reset.
    server.write("HTTP/1.1 200 OK\r\n\r\n");

    std::string sent;
    for (const std::size_t size : {std::size_t{188}, 5 * mebibyte, std::size_t{0}, std::size_t{1316}}) {
        const bytes data = random_bytes(size);
        ASSERT_TRUE(sender->SendData(buffer_handle::copy_of(data)));
        sent += text_of(data);
    }
    const auto stopping = std::async(std::launch::async, [&] { sender->stop(); });
    EXPECT_TRUE(server.read() == root_header + sent);
    EXPECT_TRUE(server.ended_cleanly());
    server.close();

    stopping.wait();
    EXPECT_FALSE(sender->SendData(buffer_of("late")));
}

TEST_F(ts_tcp_sender_test, bounds_its_queue_and_its_stop_when_the_server_does_not_read)
{
    ASSERT_TRUE(open({.host = "127.0.0.1", .port = server.port()}));
    const buffer_handle block = buffer_handle::copy_of(bytes(mebibyte));
    int accepted = 0;
    while (accepted < 1000 && sender->SendData(block)) ++accepted;
    EXPECT_GE(accepted, 100);
    EXPECT_LT(accepted, 250);
    EXPECT_TRUE(log.contains("TsTcpSender::SendData OVERFLOW new 1048576 internal 104857600"));
    EXPECT_EQ(sender->state(), state::connected);

    stop_in_time();
    EXPECT_TRUE(log.contains("did not take all data"));
}

TEST_F(ts_tcp_sender_test, fails_without_a_signal_when_the_server_resets)
{
    ASSERT_TRUE(open({.host = "127.0.0.1", .port = server.port()}));
    server.reset();
    ASSERT_TRUE(wait_until([&] { return !sender->SendData(buffer_of("data")); }));
    EXPECT_EQ(sender->state(), state::failed);
    sender->stop();
}

TEST_F(ts_tcp_sender_test, does_not_open_with_a_refused_connection_or_a_path_that_breaks_the_header)
{
    for (const char* path : {"a b", "a\rb", "a\nX-Injected:1"})
        EXPECT_FALSE(open({.host = "127.0.0.1", .port = server.port(), .path = path})) << path;

    // The server listens on 127.0.0.1 only.
    EXPECT_FALSE(open({.host = "127.0.0.2", .port = server.port()}));
    EXPECT_TRUE(log.contains("TsTcpSender::handle_connect Connection refused"));
}

TEST_F(ts_tcp_sender_test, names_the_server_in_its_hello_and_times_out_without_an_answer)
{
    sender->start({.host = "localhost", .port = server.port(), .type = tls, .connect_timeout = 5s});
    const std::string record_header = server.read(5);
    EXPECT_NE(server.read(load_be<std::uint16_t>(&bytes_of(record_header)[3])).find("localhost"),
              std::string::npos);
    EXPECT_EQ(sender->state(), state::connecting);

    time.advance(5s);
    EXPECT_FALSE(sender->wait_connected());
}

TEST_F(ts_tcp_sender_test, delivers_every_byte_to_openssl_s_server_and_closes_the_session)
{
    const openssl_server judge(trusted_identity());
    ASSERT_TRUE(open({.host = "127.0.0.1", .port = judge.port(), .type = tls})) << log.text();

    std::string sent;
    for (unsigned packet = 0; packet < 1000; ++packet) {
        const bytes data = random_bytes(1316, packet);
        ASSERT_TRUE(sender->SendData(buffer_handle::copy_of(data)));
        sent += text_of(data);
    }
    sender->stop();
    // It prints DONE for a close notification and ERROR for a bare end of the stream.
    EXPECT_TRUE(wait_until([&] { return judge.has_printed(root_header + sent + "DONE"); }));
}

TEST_F(ts_tcp_sender_test, sends_nothing_to_a_server_with_a_bad_certificate)
{
    const std::pair<identity, const char*> cases[] = {
        {self_signed_identity(), "certificate verify failed"},
        {trusted_identity({.common_name = "other.example"}), "certificate does not match hostname"},
    };
    for (const auto& [credentials, complaint] : cases) {
        const openssl_server judge(credentials, "-naccept 1");
        EXPECT_FALSE(open({.host = "127.0.0.1", .port = judge.port(), .type = tls}));
        EXPECT_TRUE(log.contains(complaint)) << log.text();
        ASSERT_TRUE(wait_until([&] { return judge.has_printed("server accepts that finished"); }));
        EXPECT_FALSE(judge.has_printed("POST"));
    }
}

}  // namespace
}  // namespace vemo::test
