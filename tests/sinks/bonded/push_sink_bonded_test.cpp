// The life cycle of a bonded sink's links, in the orders of events that a real network makes rare.

#include "sinks/bonded/push_sink_bonded.h"

#include "sinks/bonded/bonded_fixture.h"
#include "support/rig/synthetic_stream.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using namespace rig::message_id;

/// The network of an interface that can go away under its socket.
class failing_network final : public UDPNetwork {
public:
    explicit failing_network(io_context& io) : UDPNetwork(io, {}) {}

    bool send(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges, bool dtls) override
    {
        // While `down` is set, the datagram is refused before it reaches the socket. The flag can
        // change at any time, so a link can connect first and lose its interface later.
        return !down && UDPNetwork::send(endpoint, socket_index, ranges, dtls);
    }

    bool down = false;
};

class bonded_sink : public bonded_fixture {
protected:
    // Stopping may leave handlers queued that still hold the sink, so they are run before the
    // owners are counted. This happens while the base's `io` and `path` still exist.
    ~bonded_sink() override
    {
        sink->stop();
        advance(0ms);
        EXPECT_EQ(sink.use_count(), 1) << "a link, a channel or a timer has outlived the stop";
    }

    // The index must belong to a link in the sink's current list, since the status is dereferenced
    // unchecked.
    [[nodiscard]] bool connects(int index)
    {
        return poll_until([&] { return sink->get_link_status(index)->state == sink_state::connected; });
    }

    /// The master is the first in the list, because the others come only after it.
    [[nodiscard]] bool connect_all(const std::vector<link_config>& links)
    {
        // Starting with one link settles which one is the master. update_links() is refused until
        // the sink is connected, so the wait has to come between the two calls. With a list of
        // one, the update hands over the same link again and the loop has nothing to do.
        if (!sink->start({links.front()}, settings) || !connects(0) || !sink->update_links(links))
            return false;
        for (int index = 1; index < std::ssize(links); ++index)
            if (!connects(index)) return false;
        return true;
    }

    // Each call replaces the previous rule, so just one name is refused at a time.
    // refuse("nobody") lifts the refusal, because no link bears that name.
    void refuse(std::string link)
    {
        server.configure([&](rig::receiver_options& receiver) {
            receiver.on_connect = [link](const rig::connect_request& request, rig::connect_reply& reply) {
                if (request.user == link) reply.status = rig::reply_status::busy;
            };
        });
    }

    /// Loses the connect requests of link 2, and everything of link 3 until link 2 has become the master.
    void start_with_a_slow_master()
    {
        // Link 3 is cut before the start, or its port test could be answered first and make it the
        // master.
        path.set_cut("127.0.0.3", true);
        // Link 2's port test still passes, as only its encrypted control packets are dropped. It
        // therefore becomes the master but stays stuck before its connection.
        path.drop_if([](const rig::link_datagram& datagram) {
            return datagram.sender.address == "127.0.0.2" &&
                   rig::type_of(datagram.data) == rig::packet_type::encrypted_control;
        });
        ASSERT_TRUE(sink->start({link_from(2), link_from(3)}, settings));
        ASSERT_TRUE(poll_until([&] { return log.contains("first port tested; link=2"); }));
    }

    void let_link_3_through()
    {
        path.set_cut("127.0.0.3", false);
        // Returns once the server has seen link 3's connect request, which is not yet the moment
        // when the link is up.
        ASSERT_TRUE(repeat_requests_until([&] { return !connect_ids("3").empty(); }));
    }

    /// Lets just enough time pass for unanswered requests to be sent again.
    template <class Condition>
    [[nodiscard]] bool repeat_requests_until(Condition condition)
    {
        advance(150ms);
        return poll_until(condition);
    }

    // Gives the message ids in order of arrival, which shows whether a link asked as the master or
    // as a slave on each try.
    std::vector<std::uint32_t> connect_ids(const std::string& link) const
    {
        return server.inspect([&](const rig::recording& seen) {
            std::vector<std::uint32_t> ids;
            for (const rig::connect_request& request : seen.connects)
                if (request.user == link) ids.push_back(request.id);
            return ids;
        });
    }

    /// Time passes between the packets, so that the limiters have room.
    void send_packets(std::uint32_t count)
    {
        for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
            // Only the clock moves and `io` is not polled, so whatever is sent here leaves from
            // within send_data().
            clock.advance(5ms);
            ASSERT_TRUE(sink->send_data(source_packet(rig::synthetic_stream(1)), {}, {sequence, 1}));
        }
    }

    const std::shared_ptr<push_sink_bonded> sink = std::make_shared<push_sink_bonded>(io, options());
};

// Empty lists are refused both at the start and in an update, and a refused update leaves the
// existing link in place.
TEST_F(bonded_sink, takes_no_data_and_no_new_links_until_it_is_connected)
{
    EXPECT_FALSE(sink->start({}, settings));
    ASSERT_TRUE(sink->start({link_from(2)}, settings));
    EXPECT_FALSE(sink->send_data(source_packet(rig::synthetic_stream(1)), {}, {}));
    EXPECT_FALSE(sink->update_links({link_from(3)}));

    ASSERT_TRUE(connects(0));
    EXPECT_FALSE(sink->update_links({}));
    EXPECT_EQ(sink->link_count(), 1);
    // Without adaptive FEC or an encoder, too: a link without a limiter would send nothing.
    const auto limits = sink->get_link_limiter_info(0);
    ASSERT_TRUE(limits);
    // The link sets no maximum of its own, so the limit follows from the packet rate: 900 × 10528
    // = 9'475'200, which is above the 8'000'000 in the stream's parameters.
    EXPECT_EQ(limits->bitrate_limit, 900u * 10528);
}

// No interface has this address, so both links fail to bind, yet start() still succeeds. The sink
// gives up only 3000 ms later: at 2999 ms the link has failed and the listener knows nothing. The
// 30 seconds afterwards show that the failure is reported once.
TEST_F(bonded_sink, fails_once_when_no_link_can_start)
{
    std::vector links{link_from(2), link_from(3)};
    for (link_config& link : links) link.target.local_nic = "192.0.2.1";
    ASSERT_TRUE(sink->start(links, settings));
    advance(0ms);
    advance(2999ms);
    EXPECT_EQ(sink->get_link_status(1)->state, sink_state::start_failed);
    EXPECT_EQ(listener->failures, 0);

    advance(1ms);
    EXPECT_EQ(sink->status(), status_code::network);
    advance(30s);
    EXPECT_EQ(listener->failures, 1);
}

TEST_F(bonded_sink, fails_when_the_master_is_refused_before_any_link_is_up)
{
    start_with_a_slow_master();
    refuse("2");
    // The master's connect message is on its way but still dropped. With the refusal already in
    // place, the first copy to get through after the drop is lifted is answered with busy, which
    // the sink reports as full. Link 3 remains cut, so nothing else can carry the stream.
    ASSERT_TRUE(poll_until([&] { return log.contains("send_connect_msg - id=2"); }));
    path.drop_if({});
    ASSERT_TRUE(repeat_requests_until([&] { return listener->failures == 1; }));
    EXPECT_EQ(sink->status(), status_code::full);
}

// A refused slave does not fail the sink while the master is still pending. Only 150 ms pass
// before the second try, far less than the 3 seconds that a failed link otherwise rests, so it
// must be the master's connection that sets it off.
TEST_F(bonded_sink, a_slave_that_was_refused_early_tries_again_as_soon_as_the_master_is_up)
{
    start_with_a_slow_master();
    refuse("3");
    let_link_3_through();
    ASSERT_TRUE(poll_until([&] { return log.contains("connecting link error"); }));
    EXPECT_EQ(sink->state(), sink_state::connecting);

    // The refusal goes before the drop rule, or the slave's second try could be refused as well.
    refuse("nobody");
    path.drop_if({});
    advance(150ms);
    ASSERT_TRUE(connects(1));
    EXPECT_THAT(connect_ids("3"), ElementsAre(connect_slave, connect_slave));
    EXPECT_EQ(listener->ready, 1);
}

// The sink is ready as soon as link 3 is up. The master's refusal then costs only a restart of
// that link, and its second request is a slave's, because the stream already runs. The listener
// hears nothing of it: ready stays at 1 and failures at 0.
TEST_F(bonded_sink, a_slave_that_overtakes_the_master_carries_the_stream_even_if_the_master_fails)
{
    start_with_a_slow_master();
    let_link_3_through();
    ASSERT_TRUE(poll_until([&] { return listener->ready == 1; }));

    refuse("2");
    path.drop_if({});
    ASSERT_TRUE(repeat_requests_until([&] { return log.contains("restarting failed link"); }));
    refuse("nobody");
    advance(3s);
    ASSERT_TRUE(connects(0));
    EXPECT_THAT(connect_ids("2"), ElementsAre(connect_master, connect_slave));
    EXPECT_EQ(listener->ready, 1);
    EXPECT_EQ(listener->failures, 0);
}

TEST_F(bonded_sink, a_link_that_is_refused_again_and_again_rests_between_its_tries)
{
    refuse("3");
    ASSERT_TRUE(connect_all({link_from(2)}));
    ASSERT_TRUE(sink->update_links({link_from(2), link_from(3)}));

    // Each round waits for a refusal and then checks both sides of the 3000 ms pause. At 2999 ms
    // the number of port tests still equals the number of tries, and the last millisecond sets off
    // the next one. In the third round the refusal is lifted just before that, so the fourth try
    // connects.
    for (int tries = 1; tries <= 3; ++tries) {
        ASSERT_TRUE(poll_until([&] { return log.count("restarting failed link") == tries; }));
        advance(2999ms);
        EXPECT_EQ(log.count("send_port_test - id=3"), tries);
        if (tries == 3) refuse("nobody");
        advance(1ms);
    }
    EXPECT_TRUE(connects(1));
    EXPECT_EQ(listener->failures, 0);
}

TEST_F(bonded_sink, new_settings_of_a_link_outlast_its_restart)
{
    ASSERT_TRUE(connect_all({link_from(2), link_from(3, 5'000'000)}));
    link_config changed = link_from(3, 1'000'000);
    changed.target.backup = true;
    ASSERT_TRUE(sink->update_links({link_from(2), changed}));

    // Only the changed link is disconnected. It comes back after the 3 second rest, and its second
    // connection must have the updated backup flag and the limit of 1'000'000, not the 5'000'000
    // it was first given.
    server.send_to(server.session().links[1].from, rig::make_disconnect(rig::disconnect_reason::stopped));
    ASSERT_TRUE(poll_until([&] { return log.contains("restarting failed link"); }));
    advance(3s);
    ASSERT_TRUE(connects(1));
    EXPECT_EQ(sink->get_link_status(1)->connections, 2);
    EXPECT_TRUE(sink->get_link_status(1)->target.backup);
    EXPECT_EQ(sink->get_link_limiter_info(1)->bitrate_limit, 1'000'000u);
}

// Link 3 is refused by the server and link 4 cannot bind, while the only working link has been
// removed. A refusal alone does not end the sink at once. It fails after 3 seconds, with the
// status of a network error and not the full that a busy server gives a master.
TEST_F(bonded_sink, fails_when_all_links_are_replaced_and_none_of_the_new_ones_connects)
{
    refuse("3");
    ASSERT_TRUE(connect_all({link_from(2)}));
    link_config unbound = link_from(4);
    unbound.target.local_nic = "192.0.2.1";
    ASSERT_TRUE(sink->update_links({link_from(3), unbound}));

    ASSERT_TRUE(poll_until([&] { return log.contains("connecting link error"); }));
    EXPECT_EQ(listener->failures, 0);
    advance(3s);
    EXPECT_EQ(listener->failures, 1);
    EXPECT_EQ(sink->status(), status_code::network);
}

TEST_F(bonded_sink, a_packet_that_a_socket_refuses_leaves_on_the_next_link_at_once)
{
    link_config shaky = link_from(3);
    const auto network = std::make_shared<failing_network>(io);
    shaky.network = network;
    ASSERT_TRUE(connect_all({link_from(2), shaky}));

    // Set only after both links are up, because connecting needs the socket too.
    network->down = true;
    send_packets(20);
    // Neither send_packets() nor this wait polls `io`, so no timer or handler can have sent a
    // packet again. All 20 arriving on the first link means that the ones refused by the other
    // moved over within send_data().
    EXPECT_TRUE(
        server.wait_until([](const auto& seen) { return seen.session().links[0].traffic.media == 20; }));
}

// A report on a link that comes in over that same link is ignored as its own. With two links, each
// server report yields one log line per link, and the log is never cleared, so the counts go from
// 2 to 4.
TEST_F(bonded_sink, reports_reach_the_link_that_they_are_about_and_add_up_to_the_streams)
{
    ASSERT_TRUE(connect_all({link_from(2)}));
    server.send(rig::report{}.encode_about("2"));
    ASSERT_TRUE(poll_until([&] { return log.contains("ignore self alt keepalive from=2"); }));

    ASSERT_TRUE(sink->update_links({link_from(2), link_from(3)}));
    ASSERT_TRUE(connects(1));
    send_packets(4);
    ASSERT_TRUE(server.wait_until([](const auto& seen) { return seen.session().traffic.media == 4; }));
    server.send_report(0s);
    ASSERT_TRUE(poll_until([&] { return log.count("on_nelt_message alt keepalive from=") == 2; }));
    advance(2s);
    server.send_report(0s);
    ASSERT_TRUE(poll_until([&] { return log.count("on_nelt_message alt keepalive from=") == 4; }));
    ASSERT_TRUE(poll_until([&] { return sink->get_link_stats(0)->received.report_count == 2; }));
    ASSERT_TRUE(poll_until([&] { return sink->get_link_stats(1)->received.report_count == 2; }));

    // The clock now stands at 4 × 5 + 2000 + 2490 = 4510 ms since the links connected, just past
    // the limiters' first check at 4500 ms. The last reports are 2490 ms old, within the 2500 ms
    // for which they count as fresh.
    advance(2490ms);
    EXPECT_TRUE(log.contains("have alt keepalive id=2") && log.contains("have alt keepalive id=3"));
    sink_statistics total;
    sink->get_stats(total);
    // The four packets took turns on two links, so each carried two, and the sink's total is their
    // sum.
    EXPECT_EQ(sink->get_link_stats(1)->sender.sent.packets, 2u);
    EXPECT_EQ(total.sent.packets, 4u);
}

// Unlike the disconnect of a single link, this one is not followed by a restart. The listener gets
// one failure although two links were up.
TEST_F(bonded_sink, a_disconnect_of_the_whole_stream_ends_it_even_as_a_peer_to_peer_abort)
{
    ASSERT_TRUE(connect_all({link_from(2), link_from(3)}));
    server.send(rig::make_disconnect(rig::disconnect_reason::p2p_abort));
    ASSERT_TRUE(poll_until([&] { return listener->failures == 1; }));
    EXPECT_EQ(sink->status(), status_code::p2p_error);
}

}  // namespace
}  // namespace vemo::test
