/*
 * Exercises UDPNetworkSimple over loopback sockets with DTLS off. Datagrams from an endpoint with
 * a handler go to that handler, and those of other senders to the accept handler. One test leaves
 * the polling to the worker, while two call receive(0) themselves to see the count or the error of
 * a single round.
 */
#include "core/common/udp/udp_network_simple.h"
#include "network_fixture.h"

#include <fcntl.h>

namespace vemo::test {
namespace {

class simple_network : public network_fixture {
protected:
    std::shared_ptr<UDPNetworkSimple> network =
        make<UDPNetworkSimple>(*worker, make_pool(32), UDPNetworkSimple::dtls_mode::off);
};

TEST_F(simple_network, runs_only_when_every_socket_opens)
{
    // The middle port belongs to peer, so its bind fails. The third is then reported as failed
    // too, and the first socket is not kept, which is why getPort(0) gives 0.
    EXPECT_THAT(network->start_on_ports_with_device({.local_ip = "127.0.0.1"}, {0, peer.port(), 0}),
                ElementsAre(true, false, false));
    EXPECT_EQ(network->getPort(0), 0);

    EXPECT_TRUE(network->start_on_port({.local_ip = "127.0.0.1"}));
    EXPECT_FALSE(network->start_on_port({.local_ip = "127.0.0.1"}));
    EXPECT_NE(network->getPort(0), 0);
}

TEST_F(simple_network, the_worker_polls_it)
{
    started(network)->addHandler(peer.endpoint(), handler);
    network->set_accept_handlers(acceptor);
    const auto port = network->getPort(0);

    // Too long by one byte, so it is dropped without reaching the handler and without an error in
    // the log.
    peer.send(port, std::string(1501, 'x'));
    peer.send(port, "peer");
    stranger.send(port, "stranger");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("stranger"));

    network->removeHandler(peer.endpoint());
    peer.send(port, "removed");
    EXPECT_THAT(delivered(acceptor, 2), ElementsAre("stranger", "removed"));
    EXPECT_THAT(handler->texts, ElementsAre("peer"));

    EXPECT_TRUE(network->simple_async_send(peer.endpoint(), 0, buffer_of("skip this"), 5));
    EXPECT_FALSE(network->simple_async_send(peer.endpoint(), 1, buffer_of("no such socket")));
    EXPECT_THAT(peer.wait_for(1), ElementsAre("this")) << "and no DTLS hello";
    EXPECT_FALSE(log.contains("ERROR"));
}

TEST_F(simple_network, a_flood_cannot_hold_the_worker)
{
    started(network)->addHandler(peer.endpoint(), handler);
    handler->on_datagram = [&] { peer.send(network->getPort(0), "more"); };
    // Each delivery sends another datagram, so these 32 keep the queue from running empty and a
    // round can end only by its own limit.
    for (int i = 0; i < 32; ++i) handler->on_datagram();

    int largest_round = 0;
    EXPECT_TRUE(wait_until([&] { return (largest_round = network->receive(0)) >= 100; }));
    EXPECT_LT(largest_round, 116);
}

TEST_F(simple_network, a_socket_error_reaches_the_handler)
{
    started(network)->addHandler(peer.endpoint(), handler);
    // The copy keeps the real socket open while /dev/null takes over its descriptor number, so
    // that it can be put back before the network is torn down.
    const int socket_copy = ::dup(network->get_socket());
    const int file = ::open("/dev/null", O_RDONLY);
    ::dup2(file, network->get_socket());

    EXPECT_EQ(network->receive(0), 0);
    EXPECT_THAT(handler->errors, ElementsAre(ENOTSOCK));
    EXPECT_TRUE(log.contains("ERROR 88: The socket argument does not refer to a socket."));

    ::dup2(socket_copy, network->get_socket());
    ::close(socket_copy);
    ::close(file);
}

}  // namespace
}  // namespace vemo::test
