/*
 * Checks how the socket providers pick an address, share or refuse a port, and let go of it, and
 * which options a network sets on its socket. Ownership is tested from outside: a rival provider
 * tries to bind the same port, and its success or failure tells whether the first socket is still
 * open. Options are read back from the kernel through the descriptor.
 */
#include "core/common/udp/multicast_network.h"
#include "core/common/udp/udp_shared_socket_provider.h"
#include "core/common/udp/udp_single_socket_provider.h"
#include "network_fixture.h"
#include "support/socket_creations.h"

namespace vemo::test {
namespace {

using socket_provider = network_fixture;

TEST_F(socket_provider, chooses_the_local_address)
{
    if (!rig::has_ipv6()) GTEST_SKIP() << "no IPv6";
    const struct {
        const char* remote;
        const char* local;
        const char* bound;  // Null when the provider must refuse.
    } cases[] = {
        {"127.0.0.1", "", "0.0.0.0"},   {"::1", "", "::"},           {"", "", "::"},
        {"", "Localhost", "127.0.0.1"}, {"::1", "Localhost", "::1"}, {"", "127.0.0.7", "127.0.0.7"},
        {"", "localhost", nullptr},     {"no address", "", nullptr},
    };
    for (const auto& [remote, local, bound] : cases) {
        SCOPED_TRACE(std::string(remote) + " from " + local);
        UDPSingleSocketProvider provider(io);
        ASSERT_EQ(provider.Create({.remote_ip = remote, .local_ip = local}), bound != nullptr);
        EXPECT_EQ(provider.local_port() != 0, bound != nullptr);
        if (bound) {
            // The endpoint carries port 0 even though a real port was bound. That one is available
            // through local_port().
            EXPECT_EQ(provider.local_endpoint(), udp_endpoint(asio::ip::make_address(bound), 0));
        }
    }
}

TEST_F(socket_provider, a_single_socket_never_shares_its_port)
{
    UDPSingleSocketProvider first(io);
    ASSERT_TRUE(first.Create({.local_ip = "Localhost"}));
    const socket_settings same_port{.local_port = first.local_port(), .local_ip = "Localhost"};

    // A shared provider asks for address reuse, which would succeed if the first socket allowed it.
    EXPECT_FALSE(UDPSharedSocketProvider(io).Create(same_port));
    EXPECT_FALSE(UDPSingleSocketProvider(io).Create(same_port));

    first.release();
    EXPECT_EQ(first.local_port(), 0);
    // Binding works now because release() closed the socket at once, without waiting for the
    // provider to be destroyed.
    EXPECT_TRUE(UDPSingleSocketProvider(io).Create(same_port));
}

TEST_F(socket_provider, a_shared_socket_closes_with_its_last_share)
{
    UDPSharedSocketProvider first(io), second(io), other(io);
    // Only this request names the TOS value. Finding 0x20 through the second provider, which did
    // not ask for it, proves that both hold one socket.
    ASSERT_TRUE(first.Create({.local_ip = "Localhost", .tos = 0x20}));
    const socket_settings same_port{.local_port = first.local_port(), .local_ip = "Localhost"};
    ASSERT_TRUE(second.Create(same_port));
    // A request without a port gets a socket of its own, even on the same address.
    ASSERT_TRUE(other.Create({.local_ip = "Localhost"}));
    EXPECT_EQ(socket_option(second.get_socket().descriptor(), IPPROTO_IP, IP_TOS), 0x20)
        << "not the same socket";
    EXPECT_NE(other.local_port(), first.local_port());

    first.release();
    // Releasing twice must give back one share, or the second provider would lose its socket here.
    first.release();
    const byte_view text = view_of("still open");
    // The result is an error code, so false means that the text was sent.
    EXPECT_FALSE(second.get_socket().send_to(peer.endpoint(), {&text, 1}));
    EXPECT_THAT(peer.wait_for(1), ElementsAre("still open"));

    second.release();
    // A single provider refuses a port in use, so its success shows that the last share closed the
    // socket.
    EXPECT_TRUE(UDPSingleSocketProvider(io).Create(same_port));
}

TEST_F(socket_provider, makes_each_socket_close_on_exec_in_the_call_that_makes_it)
{
    // The counter is shared with other tests, so just the difference is checked.
    const int before = inheritable_sockets;
    UDPSingleSocketProvider single(io);
    ASSERT_TRUE(single.Create({}));
    UDPSharedSocketProvider first(io), second(io);
    ASSERT_TRUE(first.Create({.local_ip = "Localhost"}));
    ASSERT_TRUE(second.Create({.local_port = first.local_port(), .local_ip = "Localhost"}));
    const auto multicast = std::make_shared<MulticastNetwork>(
        io, MulticastNetwork::options{.handler = handler, .pool = make_pool()});
    ASSERT_TRUE(
        multicast->start({.group = "239.255.77.2", .ports = {peer.port()}, .local_address = "LocalHost"}));
    // This network was not created by make(), so the test stops it itself.
    multicast->stop();
    EXPECT_EQ(inheritable_sockets - before, 0);
}

TEST_F(socket_provider, a_network_gives_its_sockets_their_options)
{
    const auto network = make<UDPNetwork>(io, UDPNetwork::options{.receive_buffer_size = 50'000});
    // With false the TTL is applied to unicast, with true, as further down, to multicast.
    network->set_ttl_and_tos(9, false, 0x40);
    ASSERT_TRUE(network->start_on_port({.local_ip = "Localhost"}, true));
    EXPECT_EQ(socket_option(network->get_socket(), IPPROTO_IP, IP_TTL), 9);
    EXPECT_EQ(socket_option(network->get_socket(), IPPROTO_IP, IP_TOS), 0x40);
    EXPECT_EQ(socket_option(network->get_socket(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    // Linux doubles the requested size for its own bookkeeping, so 50,000 reads back as 100,000.
    EXPECT_EQ(socket_option(network->get_socket(), SOL_SOCKET, SO_RCVBUF), 100'000);
    // False is the empty error code, that is, success.
    EXPECT_FALSE(network->enable_broadcast());
    EXPECT_EQ(socket_option(network->get_socket(), SOL_SOCKET, SO_BROADCAST), 1);

    network->stop();
    EXPECT_EQ(network->enable_broadcast(), asio::error::bad_descriptor);
    network->set_ttl_and_tos(7, true, 0x40);
    // A device that cannot be bound is logged and does not fail the start. The TOS of the socket
    // settings, 0x80, wins over the 0x40 set on the network.
    ASSERT_TRUE(network->start_on_port({.local_ip = "Localhost", .device = "no-such-device", .tos = 0x80}));
    EXPECT_EQ(socket_option(network->get_socket(), IPPROTO_IP, IP_MULTICAST_TTL), 7);
    EXPECT_EQ(socket_option(network->get_socket(), IPPROTO_IP, IP_TOS), 0x80);
    EXPECT_EQ(socket_option(network->get_socket(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DONT);
    EXPECT_TRUE(log.contains("set_option(SO_BINDTODEVICE) failed, device=no-such-device"));

    network->stop();
    // A TTL has to fit in one byte. The setter takes 256 without complaint, and the start is what
    // throws.
    network->set_ttl_and_tos(256, true, 0);
    EXPECT_THROW(network->start_on_port({.local_ip = "Localhost"}), std::out_of_range);
}

}  // namespace
}  // namespace vemo::test
