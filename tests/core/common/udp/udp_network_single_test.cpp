/*
 * Tests UDPNetworkSingle, which serves one peer at a time: the peer's datagrams go to the handler,
 * other senders' to the accept handler if there is one. Its socket is connected to the peer only
 * while the port was fixed by the caller and no accept handler is set, which connected_port reads
 * back from the system. Further tests check that jobs left by a removed handler or a stopped
 * session do not touch the next one, and that sends from another thread survive restarts.
 */
#include "core/common/udp/udp_network_single.h"
#include "network_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace vemo::test {
namespace {

class single_network : public network_fixture {
protected:
    std::shared_ptr<UDPNetworkSingle> network = started(make<UDPNetworkSingle>(io, make_pool()));
};

TEST_F(single_network, gives_its_peer_to_the_handler_and_others_to_the_accept_handler)
{
    const auto port = network->getPort(0);
    // The handler declines what it gets, yet "second" must not turn up at the acceptor: here a
    // refusal hands nothing on, unlike in the routing table of UDPNetwork.
    handler->takes_datagrams = false;
    network->addHandler(peer.endpoint(), handler);
    // No accept handler is set yet, so a stranger's datagram has nowhere to go.
    stranger.send(port, "dropped");
    peer.send(port, std::string(1501, 'x'));
    peer.send(port, "first");
    delivered(handler, 1);
    EXPECT_FALSE(handler->last.time.present);

    network->set_accept_handlers(acceptor);
    peer.send(port, "second");
    stranger.send(port, "stranger");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("stranger"));
    EXPECT_THAT(handler->texts, ElementsAre("first", "second"));
}

/// The port of the endpoint that the network's socket is connected to, or nothing.
std::optional<std::uint16_t> connected_port(const UDPNetwork& network)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // getpeername fails on an unconnected socket, so an empty result means that there is no fixed
    // peer.
    if (getpeername(network.get_socket(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

TEST_F(single_network, is_connected_to_its_peer_while_no_accept_handler_wants_other_senders)
{
    network->addHandler(peer.endpoint(), std::make_shared<recording_handler>());
    EXPECT_FALSE(connected_port(*network)) << "a port that the system chose would be lost";

    std::uint16_t port = 0;
    {
        // Borrows a port from the system and frees it at the end of the block, which leaves a
        // number that is probably free for the start below.
        const plain_peer spare;
        port = spare.port();
    }
    const auto fixed = make<UDPNetworkSingle>(io, make_pool());
    ASSERT_TRUE(fixed->start_on_port({.local_port = port, .local_ip = "127.0.0.1"}));
    fixed->attach_to_worker();
    fixed->addHandler(peer.endpoint(), handler);
    EXPECT_EQ(connected_port(*fixed), peer.port());
    peer.send(port, "first");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("first"));

    // A connected UDP socket takes datagrams from its peer alone, so the connection has to go
    // before a stranger can be heard. The local port must survive the change.
    fixed->set_accept_handlers(acceptor);
    EXPECT_FALSE(connected_port(*fixed));
    EXPECT_EQ(fixed->getPort(0), port);
    stranger.send(port, "stranger");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("stranger"));

    // Without an accept handler the socket is connected again, for as long as the peer has its
    // handler.
    fixed->set_accept_handlers(nullptr);
    EXPECT_EQ(connected_port(*fixed), peer.port());
    fixed->removeHandler(peer.endpoint());
    EXPECT_FALSE(connected_port(*fixed));
}

TEST_F(single_network, is_silent_from_one_handler_to_the_next)
{
    const auto port = network->getPort(0);
    network->set_accept_handlers(acceptor);
    network->addHandler(peer.endpoint(), handler);
    network->removeHandler(peer.endpoint());
    EXPECT_EQ(handler.use_count(), 2) << "the handler may be the caller";

    send_text(*network, peer.endpoint(), "not sent");
    // The acceptor may not get this either, though it is set: its texts are still empty at the end
    // of the test.
    peer.send(port, "not delivered");
    ASSERT_TRUE(run_until([&] { return log.contains("finished - skipping"); }));
    EXPECT_EQ(handler.use_count(), 1);
    EXPECT_THAT(peer.received(), IsEmpty()) << "nor a DTLS hello for a handler that has gone";

    network->addHandler(stranger.endpoint(), handler);
    EXPECT_TRUE(send_text(*network, stranger.endpoint(), "moved"));
    stranger.send(port, "welcome");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("welcome"));
    EXPECT_EQ(stranger.wait_for(1).front(), "moved");
    EXPECT_THAT(acceptor->texts, IsEmpty());
}

TEST_F(single_network, the_jobs_of_one_session_leave_the_next_one_alone)
{
    // Runs what the start has queued, so the jobs that wait from here on come from the calls
    // below.
    settle();
    network->addHandler(stranger.endpoint(), acceptor);
    network->removeHandler(stranger.endpoint());
    network->stop();
    started(network)->addHandler(peer.endpoint(), handler);
    settle();  // The old session's DTLS set-up, handler reset and aborted read all run only now.

    peer.send(network->getPort(0), "new session");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("new session"));
    EXPECT_THAT(stranger.received(), IsEmpty());
}

// The sanitizers are the judges here: a send must never meet a descriptor that is being closed.
TEST(network_threads, sends_and_receives_race_with_restarts)
{
    struct counting_handler : udp_receive_handler {
        bool handleReceive(const error_code&, std::size_t, buffer_handle, int, const udp_endpoint&,
                           receive_time) override
        {
            // The count has just been raised to 1 or more, so each datagram is accepted.
            return ++count != 0;
        }
        std::atomic<int> count{0};
    };

    const auto worker = std::make_shared<worker_thread>();
    worker->start();
    const std::shared_ptr<UDPNetwork> networks[] = {
        std::make_shared<UDPNetworkSingle>(worker->io(), make_pool()),
        std::make_shared<UDPNetwork>(worker->io(), UDPNetwork::options{.shared_sockets = true})};
    const plain_peer peer;

    for (const auto& network : networks) {
        std::atomic<int> failed_sends{0};
        // Declared after failed_sends, so the thread is stopped and joined before the counter it
        // refers to is destroyed.
        const std::jthread host([&](const std::stop_token& stop) {
            const auto packet = buffer_of("media");
            while (!stop.stop_requested()) {
                // The loop also runs between sessions, when the network is stopped. Such a send
                // has to report success as well, or the count would not stay at 0.
                if (!network->send_parts(peer.endpoint(), 0, packet, packet, {}, false)) ++failed_sends;
                std::this_thread::yield();
            }
        });

        for (int session = 0; session < 20; ++session) {
            const auto handler = std::make_shared<counting_handler>();
            EXPECT_TRUE(network->start_on_port({.local_ip = "127.0.0.1"}));
            network->addHandler(peer.endpoint(), handler);
            for (int i = 0; i < 50; ++i) peer.send(network->getPort(0), "report");
            EXPECT_TRUE(wait_until([&] { return handler->count > 0; }));
            // This second burst is there to have datagrams on their way while the handler is
            // removed and the network stops.
            for (int i = 0; i < 50; ++i) peer.send(network->getPort(0), "report");
            network->removeHandler(peer.endpoint());
            network->stop();
        }
        EXPECT_EQ(failed_sends, 0);
    }
    worker->stop();
}

}  // namespace
}  // namespace vemo::test
