/*
 * Runs a MulticastNetwork against real loopback sockets, once polled by the worker and once not.
 * Two senders on different loopback addresses share the traffic, so a test can tell the wanted
 * source from another. Datagrams reach the recording handler when the test runs the event loop,
 * and silence is produced by moving the manual clock. Restarts and failures are read from the
 * captured log, so these tests depend on the wording of those messages.
 */
#include "core/common/udp/multicast_network.h"
#include "network_fixture.h"

namespace vemo::test {
namespace {

constexpr auto group = "239.255.77.1";

/// Sends from its own loopback address, and only through the loopback interface.
struct group_sender : plain_peer {
    explicit group_sender(const std::string& address) : plain_peer(address)
    {
        // Without this option the routing table would choose the outgoing interface.
        const in_addr interface {
            htonl(INADDR_LOOPBACK)
        };
        if (::setsockopt(descriptor(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
            throw std::runtime_error("cannot keep multicast on the loopback interface");
    }

    void send_to_group(std::uint16_t port, std::string_view text) const
    {
        send({asio::ip::make_address(group), port}, text);
    }
};

/// The parameter says whether the worker polls the sockets.
class multicast_network : public network_fixture, public testing::WithParamInterface<bool> {
protected:
    // The network is not created through make(), so the base class does not know it and cannot
    // stop it. Tests may have stopped it already, so the result is ignored.
    ~multicast_network() override { network->stop(); }

    bool polled() const { return GetParam(); }
    int restarts() const { return log.count("restarting socket"); }

    // One beat without traffic is long enough for a socket to be restarted.
    void beat()
    {
        clock.advance(2500ms);
        settle();
    }

    // This initializer uses io, handler and worker, which exist by now because base class members
    // are built first.
    std::shared_ptr<MulticastNetwork> network = std::make_shared<MulticastNetwork>(
        io, MulticastNetwork::options{.handler = handler,
                                      .pool = make_pool(),
                                      .headroom = 13,
                                      .filter_by_source = true,
                                      .worker = polled() ? worker.get() : nullptr});
    group_sender source{"127.0.0.1"};
    group_sender other_source{"127.0.0.2"};
    // The senders keep these numbers from being chosen again; a socket on another address can still bind
    // them.
    const std::uint16_t port = source.port();
    const std::uint16_t second_port = peer.port();
};

INSTANTIATE_TEST_SUITE_P(polled_or_not, multicast_network, testing::Bool());

TEST_P(multicast_network, delivers_a_group_from_any_source)
{
    const multicast_settings settings{
        .group = group, .ports = {port, second_port}, .local_address = "LocalHost"};
    ASSERT_TRUE(network->start(settings));
    // A second start is refused while the network is running.
    EXPECT_FALSE(network->start(settings));

    // The oversized datagram goes first: it must be dropped without hurting the socket, so the
    // first text delivered is "one".
    source.send_to_group(port, std::string(1501, 'x'));
    source.send_to_group(port, "one");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("one"));
    other_source.send_to_group(second_port, "two");
    EXPECT_THAT(delivered(handler, 2), ElementsAre("one", "two"));
    // The index is the position in the list of ports, and second_port stands at position 1.
    EXPECT_EQ(handler->last.socket_index, 1);
    EXPECT_EQ(handler->last.sender, other_source.endpoint());
    // The receive time and the 13 bytes of headroom appear only when the sockets are not polled.
    EXPECT_EQ(handler->last.time.present, !polled());
    EXPECT_EQ(handler->last_offset, polled() ? 0 : 13);

    // Datagrams arrived since the start, so this beat must not restart anything.
    beat();
    EXPECT_EQ(restarts(), 0);
    EXPECT_TRUE(network->stop());
    EXPECT_FALSE(network->stop());
    EXPECT_FALSE(log.contains("stop_socket")) << "leaving the group failed";

    ASSERT_TRUE(network->start(settings));
    source.send_to_group(port, "again");
    EXPECT_EQ(delivered(handler, 3).back(), "again");
}

TEST_P(multicast_network, joins_one_source_and_rejoins_when_it_falls_silent)
{
    ASSERT_TRUE(network->start(
        {.group = group, .ports = {port}, .source = "localhost", .local_address = "127.0.0.1"}));
    beat();
    EXPECT_EQ(restarts(), 1) << "nothing has arrived yet";

    other_source.send_to_group(port, "wrong");
    source.send_to_group(port, "right");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("right"));
    beat();
    EXPECT_EQ(restarts(), 1);
    // The beat before this one still saw "right" arrive. This one sees nothing, which raises the
    // count to 2.
    beat();
    EXPECT_EQ(restarts(), 2);

    source.send_to_group(port, "back");
    EXPECT_THAT(delivered(handler, 2), ElementsAre("right", "back"));
}

// The loopback interface has no IPv6 multicast route, so this goes no further than the membership.
TEST_P(multicast_network, joins_and_leaves_ipv6_groups)
{
    if (!rig::has_ipv6()) GTEST_SKIP() << "no IPv6";
    // The empty source joins for any sender, the other one for a single source.
    for (const auto* wanted_source : {"", "localhost"}) {
        EXPECT_TRUE(
            network->start({.group = "ff35::77", .ports = {port}, .source = wanted_source, .device = "lo"}));
        EXPECT_TRUE(network->stop());
    }
    EXPECT_FALSE(log.contains("stop_socket")) << "leaving the group failed";
}

// On a unicast socket the kernel lets every sender through, so this is the network's own filter.
TEST_P(multicast_network, filters_by_source)
{
    const udp_endpoint local(asio::ip::make_address("127.0.0.3"), port);
    ASSERT_TRUE(network->start({.ports = {port}, .source = "localhost", .local_address = "127.0.0.3"}));
    // A hundred refused datagrams may leave just one line in the log. They are sent before the
    // good one to the same socket, so its arrival shows that they were already dealt with.
    for (int i = 0; i < 100; ++i) other_source.send(local, "wrong");
    source.send(local, "right");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("right"));
    EXPECT_EQ(log.count("wrong source address"), 1);
}

TEST_P(multicast_network, writes_the_stream_id_into_whole_headers)
{
    ASSERT_TRUE(network->start({.group = group, .ports = {port}, .local_address = "localhost"}));
    network->set_ssrc(0x44434241);
    // The lowest byte of the number, 0x41 or "A", is written first, from offset 8. With V as the
    // second byte all four bytes are replaced, with 0xf0 only two, so "yz" survives. The last
    // packet has 11 bytes, one short of offset 12, and must stay as it is.
    for (const auto* packet : {"-V------wxyz", "-\xf0------wxyz", "-V------wxy"})
        source.send_to_group(port, packet);
    EXPECT_THAT(delivered(handler, 3), ElementsAre("-V------ABCD", "-\xf0------AByz", "-V------wxy"));
}

TEST_P(multicast_network, a_bad_setting_fails_the_start_and_leaves_it_stopped)
{
    // In the last case port 0 can be bound, but the second port is held by the source on the same
    // address. The start then fails with one socket already open.
    const struct {
        multicast_settings settings;
        const char* complaint;
    } cases[] = {
        {{.group = "239.1", .ports = {port}}, "bad multicast address"},
        {{.group = group, .ports = {port}, .local_address = "eth"}, "bad local ip"},
        {{.group = "ff01::77", .ports = {port}, .local_address = "127.0.0.1"},
         "conflicting address settings"},
        {{.ports = {port}, .source = "nobody", .local_address = "127.0.0.3"}, "(multicast source)"},
        {{.group = group, .ports = {port}, .source = "::1", .local_address = "localhost"},
         "failed to join SSM"},
        {{.group = group, .ports = {port}, .local_address = "localhost", .hops = 256}, "(max_hops)"},
        {{.ports = {0, port}, .local_address = "localhost"}, "s->bind()"},
    };
    // All cases use the same network, so a failed start must leave nothing behind that disturbs
    // the next one.
    for (const auto& [settings, complaint] : cases) {
        SCOPED_TRACE(complaint);
        EXPECT_FALSE(network->start(settings));
        EXPECT_TRUE(log.contains(complaint));
        EXPECT_FALSE(network->stop());
    }
}

TEST_P(multicast_network, a_socket_that_cannot_be_reopened_stops_the_network)
{
    ASSERT_TRUE(
        network->start({.ports = {port, second_port}, .source = "localhost", .local_address = "127.0.0.3"}));

    // This socket shares the first port, and then closes it to newcomers.
    asio::ip::udp::socket rival(io, asio::ip::udp::v4());
    rival.set_option(asio::socket_base::reuse_address(true));
    rival.bind({asio::ip::make_address("127.0.0.3"), port});
    // Reuse had to be on for the bind above to succeed. Once it is off here, a socket that closes
    // and tries to bind this port again is refused.
    rival.set_option(asio::socket_base::reuse_address(false));

    // Nothing was received, so the beat restarts the sockets. The first one fails, and the network
    // stops before it gets to socket 1.
    beat();
    EXPECT_TRUE(log.contains("restarting socket 0 failed."));
    EXPECT_FALSE(log.contains("restarting socket 1"));
    // False means that the network had already stopped itself.
    EXPECT_FALSE(network->stop());
}

}  // namespace
}  // namespace vemo::test
