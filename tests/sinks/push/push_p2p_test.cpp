#include "sinks/push/push_fixture.h"

#include <net/if.h>

namespace vemo::test {
namespace {

using testing::SizeIs;
namespace id = rig::message_id;

struct push_p2p : push_fixture {
    static constexpr std::uint32_t peer_ssrc = 0x12345;

    rig::p2p_target target(std::uint16_t broadcast_port = 0) const
    {
        return {"127.0.0.1", peer.port(), peer_ssrc, broadcast_port};
    }

    void set_target(const rig::p2p_target& next)
    {
        EXPECT_EQ(ask(server, rig::make_p2p_target(next)).data, rig::make_reply(id::p2p_target));
    }

    std::uint16_t port_of_next_packet()
    {
        EXPECT_TRUE(send());
        return network->sent.back().first.port();
    }

    std::ptrdiff_t broadcasts() const
    {
        const udp_endpoint everyone{asio::ip::address_v4::broadcast(), 7777};
        return std::ranges::count_if(network->sent, [&](const auto& sent) {
            return sent.first == everyone &&
                   bytes_from(sent.second, 12) == rig::make_message(id::p2p_broadcast);
        });
    }

    rig::receiver peer{{.report_interval = 0s, .p2p_ssrc = peer_ssrc}};
};

TEST_F(push_p2p, a_target_in_the_connect_reply_gets_the_media)
{
    edit_replies([&](rig::connect_reply& reply) { reply.p2p = target(); });
    ASSERT_EQ(connect(), status_code::none);
    send();
    ASSERT_TRUE(peer.wait_for_bytes(unit.size()));
    EXPECT_EQ(peer.payload(), unit);
    EXPECT_EQ(server.session().traffic.media, 0u);

    advance(2s);
    EXPECT_EQ(network->sent.back().first.port(), peer.port());
}

TEST_F(push_p2p, the_broadcast_repeats_until_the_peer_reports_and_never_takes_the_media_along)
{
    ASSERT_EQ(connect(), status_code::none);
    set_target(target(7777));
    advance(499ms);
    EXPECT_EQ(broadcasts(), 0);
    advance(1ms);
    EXPECT_EQ(port_of_next_packet(), peer.port());
    advance(1s);
    EXPECT_EQ(broadcasts(), 2);

    ASSERT_TRUE(peer.wait_for_bytes(unit.size()));
    EXPECT_THAT(ask(peer, rig::report{.received = 41}.encode(id::p2p_report)).data, SizeIs(139));
    advance(1s);
    EXPECT_EQ(broadcasts(), 2);

    // The server is told, under the peer's stream id, and its own empty reports no longer count.
    ASSERT_TRUE(server.wait_for_messages(id::connect, 2));
    const rig::control_message notice = server.recorded().messages_with(id::connect).back();
    EXPECT_EQ(notice.kind, rig::message_kind::notice);
    EXPECT_EQ(notice.ssrc, peer_ssrc);
    EXPECT_EQ(rig::connect_request::decode(notice.data)->second_flags, 0x04);
    EXPECT_EQ(rig::sender_statistics::decode(ask(server, rig::report{}.encode()).data).packets, 1u);
    receiver_statistics stats;
    sink->get_network_stats(stats);
    EXPECT_EQ(stats.network.recv, 41u);
}

TEST_F(push_p2p, the_media_follows_the_peer_but_no_stranger)
{
    ASSERT_EQ(connect(), status_code::none);
    set_target(target());
    const rig::endpoint session = server.session().from;
    const rig::udp_socket stranger;
    const rig::udp_socket moved_peer;

    // The answer to a later request shows that the datagram has been read.
    stranger.send(session, bytes(12));
    ask(server, rig::report{}.encode());
    EXPECT_EQ(port_of_next_packet(), peer.port());

    moved_peer.send(session, rig::writer().u64(0).u32(peer_ssrc).data());
    EXPECT_TRUE(poll_until([&] { return port_of_next_packet() == moved_peer.local().port; }));
}

TEST_F(push_p2p, a_target_is_a_literal_address_and_a_link_local_one_names_its_interface)
{
    const struct {
        const char* host;
        const char* address;
        unsigned long scope;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 0},    {"fe80::1%lo", "fe80::1", if_nametoindex("lo")},
        {"fe80::1%7", "fe80::1", 7},    {"2001:db8::1", "2001:db8::1", 0},
        {"peer.example", "0.0.0.0", 0},
    };
    ASSERT_EQ(connect(), status_code::none);
    // Under the session's own stream id, so that the server's next message still passes.
    const std::uint32_t ssrc = server.session().ssrc;
    for (const auto& each : cases) {
        set_target({each.host, 5000, ssrc});
        ASSERT_TRUE(send()) << each.host;
        asio::ip::address expected = asio::ip::make_address(each.address);
        if (expected.is_v6()) {
            asio::ip::address_v6 scoped = expected.to_v6();
            scoped.scope_id(each.scope);
            expected = scoped;
        }
        EXPECT_EQ(network->sent.back().first.address(), expected) << each.host;
    }
}

TEST_F(push_p2p, a_replaced_or_removed_target_leaves_nothing_behind)
{
    ASSERT_EQ(connect(), status_code::none);
    set_target({"127.0.0.1", 9, server.session().ssrc, 7777});
    set_target(target());
    EXPECT_EQ(port_of_next_packet(), peer.port());
    EXPECT_TRUE(network->has_accept_handlers());

    set_target({});
    EXPECT_EQ(port_of_next_packet(), server.port());
    EXPECT_FALSE(network->has_accept_handlers());
    advance(2s);
    EXPECT_EQ(broadcasts(), 0);

    // A channel that still ran would hold the sink.
    sink->stop();
    advance(0ms);
    EXPECT_EQ(sink.use_count(), 1);
}

TEST_F(push_p2p, an_abort_brings_the_media_back_without_a_word_to_the_listener)
{
    ASSERT_EQ(connect(), status_code::none);
    set_target(target());
    server.send(rig::make_disconnect(rig::disconnect_reason::p2p_abort));
    ASSERT_TRUE(poll_until([&] { return sink->state() == sink_state::connecting; }));
    EXPECT_FALSE(send());

    ASSERT_TRUE(settle([&] { return sink->state() == sink_state::connected; }));
    EXPECT_EQ(port_of_next_packet(), server.port());
    EXPECT_EQ(listener->ready, 1);
    EXPECT_EQ(listener->failures, 0);
    EXPECT_FALSE(server.recorded().wire_contains("secret"));
}

}  // namespace
}  // namespace vemo::test
