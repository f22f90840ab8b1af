#include "sinks/tcp/tcp_forward.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/socket_creations.h"
#include "support/tcp_peer.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace vemo::test {
namespace {

class tcp_forward_test : public testing::Test {
protected:
    /// A port that was free a moment ago may have been taken since, so this tries until one works.
    void start(const std::string& remote_host)
    {
        ASSERT_TRUE(wait_until([&] {
            port = tcp_peer().port();
            forward = std::make_shared<TcpForward>(tcp_forward_settings{.local_port = port,
                                                                        .remote_port = remote.port(),
                                                                        .remote_host = remote_host},
                                                   io);
            forward->set_default_remote_host("127.0.0.1");
            return forward->start();
        }));
        loop = std::jthread([this] { io.run(); });
    }

    asio::ip::tcp::socket connect_client()
    {
        asio::ip::tcp::socket client(client_io);
        // So that the test's own socket does not count as one that a program could inherit.
        client.assign(asio::ip::tcp::v4(), ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        client.connect({asio::ip::address_v4::loopback(), port});
        return client;
    }

    static void send(asio::ip::tcp::socket& client, const std::string& text)
    {
        asio::write(client, asio::buffer(text));
    }

    /// The loop ends only if the forwarder leaves no operation pending.
    void TearDown() override
    {
        if (forward) forward->stop();
    }

    log_capture log;
    tcp_peer remote;
    io_context io;
    io_context client_io;
    std::uint16_t port = 0;
    std::shared_ptr<TcpForward> forward;
    std::jthread loop;
};

TEST_F(tcp_forward_test, funnels_clients_into_one_connection_and_sends_nothing_back)
{
    start("");
    auto staying = connect_client();
    send(staying, "one");
    EXPECT_EQ(remote.read(3), "one");
    remote.write("answer");

    const std::string bulk(text_of(random_bytes(100'000)));
    auto leaving = connect_client();
    send(leaving, bulk);
    leaving.close();
    EXPECT_TRUE(remote.read(bulk.size()) == bulk);

    send(staying, "two");
    EXPECT_EQ(remote.read(3), "two");

    const std::weak_ptr<TcpForward> watched = forward;
    std::exchange(forward, nullptr)->stop();
    loop.join();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(remote.read(), "");
    std::string answer;
    error_code error;
    EXPECT_EQ(asio::read(staying, asio::dynamic_buffer(answer), error), 0U);
}

TEST_F(tcp_forward_test, goes_on_reading_but_holds_only_999_chunks_without_an_upstream)
{
    start("127.0.0.2");  // The remote listens on 127.0.0.1 only.
    ASSERT_TRUE(wait_until([&] { return log.contains("TcpForward::handle_connect ERROR"); }));

    auto client = connect_client();
    send(client, std::string(1100 * 1500, 'x'));
    client.close();
    ASSERT_TRUE(wait_until([&] { return log.contains("TcpForward::handle_read ERROR"); }));
    EXPECT_TRUE(log.contains("TcpForward::Write size [999]"));
    EXPECT_FALSE(log.contains("TcpForward::Write size [1000]"));
}

TEST_F(tcp_forward_test, makes_each_of_its_sockets_close_on_exec_in_the_call_that_makes_it)
{
    const int before = inheritable_sockets;
    start("");
    auto client = connect_client();
    send(client, "one");
    EXPECT_EQ(remote.read(3), "one");  // The forwarder has listened, accepted and connected upstream.
    EXPECT_EQ(inheritable_sockets - before, 0);
}

TEST_F(tcp_forward_test, does_not_connect_when_its_port_is_taken)
{
    forward = std::make_shared<TcpForward>(tcp_forward_settings{.local_port = remote.port(),
                                                                .remote_port = remote.port(),
                                                                .remote_host = "127.0.0.1"},
                                           io);
    EXPECT_FALSE(forward->start());
    EXPECT_EQ(io.poll(), 0U);
}

}  // namespace
}  // namespace vemo::test
