// Both channels on a real network over loopback.

#include "core/common/channel/p2p_send_recv.h"
#include "core/common/channel/udp_send_recv.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/security/dtls_report_code.h"
#include "core/common/udp/udp_network.h"
#include "recording_owner.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace vemo::test {
namespace {

using udp = asio::ip::udp;

const ip_address loopback = asio::ip::address_v4::loopback();

/// A retransmission request with the given bytes 8 to 11.
std::string feedback(const std::string& ssrc)
{
    return "0058 0000 00000000" + ssrc + "d1";
}

// Hands a datagram straight to a channel, past the socket, so that the return value can be
// checked. An empty handle counts as zero bytes.
bool offer(udp_receive_handler& channel, const buffer_handle& packet, const error_code& error = {})
{
    return channel.handleReceive(error, packet ? packet.size() : 0, packet, 0, {}, {});
}

// One network on loopback with a channel to the server. The plain sockets play the far ends: the
// server, a peer for the direct channel, and a stranger that neither channel knows.
class udp_channels : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(network->start_on_port({.local_ip = "127.0.0.1"}));
        // No port was asked for, so it can be read only after the start.
        local = {loopback, network->getPort(0)};
        ASSERT_TRUE(channel->start(owner));
    }

    void TearDown() override
    {
        // The test that outlives its network leaves this pointer null.
        if (network) network->stop();
    }

    bool run_until(const std::function<bool()>& condition)
    {
        return wait_until([&] {
            io.restart();
            io.poll();
            return condition();
        });
    }

    void send_from(udp::socket& socket, const std::string& hex)
    {
        socket.send_to(asio::buffer(from_hex(hex)), local);
    }

    // Waits for at least one call and then takes all that have been noted. If none comes in time,
    // the check here fails and the list is empty.
    texts next_calls()
    {
        EXPECT_TRUE(run_until([&] { return !owner->calls.empty(); }));
        return owner->take();
    }

    std::string next_datagram(udp::socket& socket)
    {
        // Reading only when bytes are waiting keeps the blocking receive from hanging. The word
        // "nothing" equals no hexadecimal text, so a missing datagram shows up in the comparison.
        if (!run_until([&] { return socket.available() > 0; })) return "nothing";
        bytes datagram(socket.available());
        // The number of waiting bytes is only an upper bound, so the buffer is cut to what the
        // datagram really held.
        datagram.resize(socket.receive(asio::buffer(datagram)));
        return to_hex(datagram);
    }

    std::shared_ptr<P2PSendRecv> start_p2p()
    {
        auto p2p = std::make_shared<P2PSendRecv>(io, network, peer.local_endpoint());
        p2p->set_ssrc(0x12345);
        EXPECT_TRUE(p2p->start(owner));
        return p2p;
    }

    manual_clock time;
    io_context io;
    // Port 0 lets the system choose a free one, so tests do not collide.
    udp::socket server{io, {loopback, 0}};
    udp::socket peer{io, {loopback, 0}};
    udp::socket stranger{io, {loopback, 0}};
    udp_endpoint local;
    std::shared_ptr<recording_owner> owner = std::make_shared<recording_owner>();
    std::shared_ptr<UDPNetwork> network = std::make_shared<UDPNetwork>(io, UDPNetwork::options{});
    std::shared_ptr<UDPSendRecv> channel = std::make_shared<UDPSendRecv>(
        io, network, server.local_endpoint(), UDPSendRecv::options{.autodtls = false});
};

TEST_F(udp_channels, exchange_requests_and_media_with_the_server)
{
    ASSERT_TRUE(channel->send_request(outgoing("a1")));
    EXPECT_EQ(next_datagram(server), "006001000100000000000000a1");
    send_from(server, "0060 0300 01000000 00000000 c1");
    EXPECT_EQ(next_calls(), texts{"reply c1"});

    fragment_list list;
    // Only one byte from offset 1 is taken, the 02 of 010203. With the 04 of the next fragment the
    // datagram is 0204.
    list.append({packet_of("010203"), 1, 1});
    list.append(packet_of("04"));
    ASSERT_TRUE(channel->send_message_list(list));
    EXPECT_EQ(next_datagram(server), "0204");

    while (list.count() <= udp_socket::max_ranges) list.append(packet_of("05"));
    // The list now has one fragment more than a single socket call takes, and the send is refused.
    EXPECT_FALSE(channel->send_message_list(list));
}

TEST_F(udp_channels, only_the_current_and_the_previous_stream_id_pass)
{
    const log_capture log;
    EXPECT_TRUE(offer(*channel, packet_of(feedback("99999999")))) << "no id yet";
    channel->set_ssrc(1);
    channel->set_ssrc(0x12345);
    // Only the low 16 bits are compared: 0xffff2345 passes for 0x12345.
    EXPECT_TRUE(offer(*channel, packet_of(feedback("4523ffff"))));
    // The id 1 was replaced just before, and datagrams still under way may carry it.
    EXPECT_TRUE(offer(*channel, packet_of(feedback("01000000"))));
    // The value is 0x10000, whose low half is 0 and matches neither 0x2345 nor 1.
    EXPECT_FALSE(offer(*channel, packet_of(feedback("00000100"))));
    // Here just bytes 8 and 9 are the id, so 02000100 is logged as 2. The 1 behind it would match
    // the previous id but is not looked at.
    EXPECT_FALSE(offer(*channel, packet_of("0071 0000 00000000 02000100")));
    EXPECT_EQ(owner->take(), texts(3, "activity d1"));
    EXPECT_TRUE(
        log.contains("UDPSendRecv::handleReceive - ssrc error; ssrc=65536 expected=74565 mmt=0 prev=1"));
    EXPECT_TRUE(log.contains("ssrc error; ssrc=2 "));
}

TEST_F(udp_channels, failed_receives_and_sends_reach_the_owner_and_scraps_do_not)
{
    const auto p2p = start_p2p();
    // The scraps are an empty handle and a packet of eleven bytes, one short of a header. The two
    // channels differ in what they return, but neither tells the owner.
    for (const buffer_handle& scrap : {buffer_handle{}, packet_of("0058 0000 00000000 452301")}) {
        EXPECT_TRUE(offer(*channel, scrap));
        EXPECT_FALSE(offer(*p2p, scrap));
    }
    EXPECT_FALSE(offer(*p2p, {}, asio::error::connection_refused));
    // Both channels get the same error, yet the owner hears of it once.
    EXPECT_TRUE(offer(*channel, {}, asio::error::connection_refused));
    p2p->stop();

    // The report of a failed send waits for the event loop, since the sender may hold the owner's mutex.
    channel->report_send_failure();
    // The failed send is missing here because the loop has not run since; next_calls polls it out.
    EXPECT_EQ(owner->take(), texts{"receive error 2"});
    EXPECT_EQ(next_calls(), texts{"send failed"});
}

TEST_F(udp_channels, once_under_dtls_nothing_leaves_in_the_clear)
{
    const certificate_details good{.status = certificate_status::verified, .name = "server"};
    const certificate_details bad{.name = "other"};

    // Plain traffic before DTLS is reported, but it neither switches DTLS on nor stores the
    // certificate passed with it.
    channel->dtls_report_status(dtls_report_code::plain_before_dtls, bad);
    EXPECT_FALSE(channel->dtls_enabled());
    EXPECT_EQ(channel->get_certificate_details(), certificate_details{});

    channel->dtls_report_status(dtls_report_code::verified, good);
    // The owner is told that DTLS was turned off, while the channel stays in DTLS mode and keeps
    // the verified certificate. Plain traffic from outside therefore cannot bring it back to
    // sending in the clear.
    channel->dtls_report_status(dtls_report_code::plain_after_dtls, bad);
    EXPECT_EQ(owner->take(), (texts{"dtls 3", "dtls 0", "dtls 1 turned off"}));
    EXPECT_TRUE(channel->dtls_enabled());
    EXPECT_EQ(channel->get_certificate_details(), good);

    // This network has no DTLS session, so it must refuse both forms of send.
    fragment_list list;
    list.append(packet_of("01"));
    EXPECT_FALSE(channel->send_message(packet_of("01")));
    EXPECT_FALSE(channel->send_message_list(list));
}

TEST_F(udp_channels, moves_to_another_endpoint)
{
    channel->set_remote_address(peer.local_endpoint());
    send_from(peer, "0060 0200 01000000 00000000 a1");
    // The answer goes to the peer, so both receiving and sending have moved.
    EXPECT_EQ(next_datagram(peer), "006004000100000000000000bb");

    channel->stop();
    // An IPv4 address in IPv6 form is stored as plain IPv4. A stopped channel takes a new address
    // too.
    channel->set_remote_address({asio::ip::make_address("::ffff:127.0.0.9"), 9});
    EXPECT_EQ(channel->get_remote_address(), udp_endpoint(asio::ip::make_address("127.0.0.9"), 9));
}

TEST_F(udp_channels, stopping_twice_does_not_unregister_the_successor)
{
    channel->stop();
    const auto next = std::make_shared<UDPSendRecv>(io, network, server.local_endpoint(),
                                                    UDPSendRecv::options{.autodtls = false});
    next->start(owner);
    // The successor is registered for the same server address. If this second stop removed
    // whatever is registered there, the datagram below would reach nobody.
    channel->stop();
    send_from(server, feedback("00000000"));
    EXPECT_EQ(next_calls(), texts{"activity d1"});

    const auto old_p2p = start_p2p();
    old_p2p->stop();
    EXPECT_FALSE(network->has_accept_handlers());
    const auto p2p = start_p2p();
    // The same for direct channels: the handler registered now belongs to the new one and must
    // stay.
    old_p2p->stop();
    EXPECT_TRUE(network->has_accept_handlers());
    p2p->stop();
}

TEST_F(udp_channels, outlives_its_network)
{
    const std::weak_ptr<UDPNetwork> gone = network;
    // Stops the network and gives up the last reference of the test. The pointer can expire only
    // if the channel does not own the network.
    std::exchange(network, nullptr)->stop();
    // Handlers still queued in the loop may hold the network, so the loop has to run until they
    // are gone.
    ASSERT_TRUE(run_until([&] { return gone.expired(); }));

    EXPECT_FALSE(channel->send_request(outgoing("a1")));
    EXPECT_FALSE(channel->dtls_enabled());
    EXPECT_EQ(channel->get_native_socket(), -1);
    EXPECT_FALSE(channel->stop());
    EXPECT_FALSE(channel->is_running());
}

TEST_F(udp_channels, p2p_follows_its_peer_but_not_a_stranger)
{
    const log_capture log;
    const auto p2p = start_p2p();
    send_from(stranger, "0000 0000 00000000 00000000");
    // Waiting for the log line makes sure that the stranger's datagram has been handled before the
    // next send shows where media goes.
    ASSERT_TRUE(run_until(
        [&] { return log.contains("P2PSendRecv::handleReceive - ssrc error; ssrc=0 expected=74565"); }));
    p2p->send_message(packet_of("01"));
    EXPECT_EQ(next_datagram(peer), "01");

    udp::socket moved_peer{io, {loopback, 0}};
    // The right id from a new address is enough to move the channel there.
    send_from(moved_peer, feedback("45230100"));
    EXPECT_EQ(next_calls(), texts{"activity d1"});
    p2p->send_message(packet_of("02"));
    EXPECT_EQ(next_datagram(moved_peer), "02");
    p2p->stop();
}

TEST_F(udp_channels, p2p_broadcasts_without_moving_the_media)
{
    const auto p2p = start_p2p();
    // The broadcast address of the loopback network, so the request really leaves as a broadcast.
    udp::socket listener{io, {asio::ip::make_address("127.255.255.255"), 0}};
    ASSERT_TRUE(p2p->send_request_to(listener.local_endpoint(), outgoing("a1")));
    // Kind 2, the one that is sent once, with sequence 1 and the stream id of the channel.
    EXPECT_EQ(next_datagram(listener), "006002000100000045230100a1");
    EXPECT_EQ(p2p->get_remote_endpoint(), peer.local_endpoint());
    p2p->stop();

    network->stop();
    // Starting on a stopped network throws, and the channel must still bear a stop afterwards.
    EXPECT_THROW(p2p->start(owner), boost::system::system_error);
    p2p->stop();
}

}  // namespace
}  // namespace vemo::test
