/*
 * Tests UDPNetwork over loopback sockets, with accept handler, tables, pool, headroom and batching
 * chosen through its options. A received datagram goes to the handler registered for its sender
 * and otherwise, or when that handler declines it, to the accept handler. Sends gather several
 * pieces into one datagram. Jobs wait until delivered, run_until or settle runs them, so a test
 * can act between the moment a job is queued and the moment it runs.
 */
#include "network_fixture.h"

namespace vemo::test {
namespace {

using udp_network = network_fixture;

TEST_F(udp_network, counts_sockets_apart_from_records)
{
    const auto network = make<UDPNetwork>(io, UDPNetwork::options{.accept_handlers = acceptor});
    EXPECT_FALSE(network->start_on_port({.local_port = peer.port(), .local_ip = "127.0.0.1"}));
    EXPECT_EQ(network->get_socket(), -1);

    // The middle record fails, which leaves three records but two sockets. get_local_port(1) still
    // gives the port of the failed record, while getPort(1) belongs to the socket of the third
    // record and getPort(2) finds no socket and gives 0.
    EXPECT_THAT(network->start_on_ports({}, {{0, "127.0.0.2"}, {peer.port(), "127.0.0.1"}, {0, "127.0.0.1"}}),
                ElementsAre(true, false, true));
    EXPECT_EQ(network->get_local_port(1), peer.port());
    EXPECT_EQ(network->get_local_interface(0), "127.0.0.2");
    EXPECT_EQ(network->getPort(2), 0);
    // An index out of range gives an empty string.
    EXPECT_EQ(network->get_local_interface(-1), "");

    EXPECT_THAT(network->start_on_ports_with_device({}, {0, 0}), ElementsAre(false, false))
        << "already running";
    peer.send(network->getPort(1), "second socket");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("second socket"));
    EXPECT_EQ(acceptor->last.socket_index, 1);
}

TEST_F(udp_network, tells_why_its_last_socket_did_not_open)
{
    namespace errc = boost::system::errc;
    const std::pair<udp_bind_record, errc::errc_t> cases[] = {
        {{.local_port = peer.port(), .local_ip = "127.0.0.1"}, errc::address_in_use},
        {{.local_ip = "192.0.2.1"}, errc::address_not_available},
        {{.local_ip = "127.0.0.1"}, errc::success},
    };
    for (const bool shared : {false, true}) {
        const auto network = make<UDPNetwork>(io, UDPNetwork::options{.shared_sockets = shared});
        // One network goes through the cases in order, and the good record comes last, so a
        // success also has to clear the error that the failure before it left.
        for (const auto& [record, expected] : cases) {
            network->start_on_port(record);
            EXPECT_TRUE(network->open_error() == expected)
                << network->open_error().message() << " from " << record.local_ip << " shared=" << shared;
            network->stop();
        }
    }
}

TEST_F(udp_network, stop_lets_go_of_the_port_the_handlers_and_itself)
{
    for (const bool post_close : {false, true}) {
        auto network = started(std::make_shared<UDPNetwork>(
            io, UDPNetwork::options{.accept_handlers = acceptor, .post_close = post_close}));
        const std::weak_ptr<UDPNetwork> alive = network;
        const auto port = network->getPort(0);
        network->addHandler(peer.endpoint(), handler);
        // Gets the set-up jobs out of the way, so that the datagram below meets a network that is
        // waiting to receive.
        settle();

        // Already in the socket when the stop comes, and still not to be delivered.
        peer.send(port, "too late");
        network->stop();
        // After the stop this must keep no reference to the handler, as the use counts below
        // check.
        network->addHandler(peer.endpoint(), handler);
        // A send on a stopped network reports success although nothing leaves.
        EXPECT_TRUE(send_text(*network, peer.endpoint(), "not sent"));
        // From here on only unfinished jobs can keep the network alive, so its end shows that the
        // last of them has let go.
        network.reset();

        EXPECT_TRUE(run_until([&] { return alive.expired(); }));
        // One reference each is left, the fixture's own.
        EXPECT_EQ(handler.use_count() + acceptor.use_count(), 2);
        EXPECT_THAT(handler->texts, IsEmpty());
        EXPECT_THAT(peer.received(), IsEmpty());
        // Binding the same port again throws if the network still holds it.
        EXPECT_NO_THROW(rig::udp_socket({"127.0.0.1", port}));
    }
}

TEST_F(udp_network, a_single_endpoint_hears_only_its_peer)
{
    const auto network = started_network();
    network->addHandler(peer.endpoint(), handler);

    stranger.send(network->getPort(0), "stranger");
    peer.send(network->getPort(0), "");
    peer.send(network->getPort(0), "peer");
    EXPECT_THAT(delivered(handler, 1), ElementsAre("peer"));
    EXPECT_EQ(handler->last.sender, peer.endpoint());
    // Neither the stranger's datagram nor the peer's empty one gets to the handler, but the log
    // line comes only once.
    EXPECT_EQ(log.count("(client) can't find handler"), 1);

    network->removeHandler(peer.endpoint());
    EXPECT_EQ(handler.use_count(), 1);
}

TEST_F(udp_network, works_over_ipv6)
{
    if (!rig::has_ipv6()) GTEST_SKIP() << "no IPv6";
    plain_peer peer6("::1");
    const auto network = make<UDPNetwork>(io, UDPNetwork::options{});
    // The remote address is IPv6, so the host name, capital letter included, has to give a socket
    // that can reach ::1.
    ASSERT_TRUE(network->start_on_port({.remote_ip = "::1", .local_ip = "Localhost"}));
    network->addHandler(peer6.endpoint(), handler);

    EXPECT_TRUE(network->send_parts(peer6.endpoint(), 0, buffer_of("o"), buffer_of("ut"), {}, false));
    peer6.send(network->getPort(0), "in");
    EXPECT_THAT(peer6.wait_for(1), ElementsAre("out"));
    EXPECT_THAT(delivered(handler, 1), ElementsAre("in"));
}

TEST_F(udp_network, the_table_routes_by_sender_and_the_accept_handler_takes_the_rest)
{
    const auto network = started_network({.accept_handlers = acceptor, .map_count = 3});
    const auto port = network->getPort(0);
    const auto replaced = std::make_shared<recording_handler>();
    network->addHandler(peer.endpoint(), replaced);
    // A second registration for the same endpoint takes the place of the first, whose handler must
    // be released.
    network->addHandler(peer.endpoint(), handler);
    network->addHandler({asio::ip::make_address("::ffff:127.0.0.1"), stranger.port()}, handler);

    peer.send(port, "own");
    // An empty datagram goes to the acceptor, even though the stranger's address is registered
    // above in its IPv6-mapped form.
    stranger.send(port, "");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre(""));

    // The handler still sees what it declines, so "declined" ends up in both lists.
    handler->takes_datagrams = false;
    peer.send(port, "declined");
    delivered(acceptor, 2);

    network->removeHandler(peer.endpoint());
    peer.send(port, "removed");
    EXPECT_THAT(delivered(acceptor, 3), ElementsAre("", "declined", "removed"));
    EXPECT_THAT(handler->texts, ElementsAre("own", "declined"));
    EXPECT_EQ(replaced.use_count(), 1);
}

TEST_F(udp_network, without_tables_everything_goes_to_the_accept_handler)
{
    // With a map_count of 256 the network has no tables, so the handler registered for the peer is
    // passed over.
    const auto network = started_network({.accept_handlers = acceptor, .map_count = 256});
    network->addHandler(peer.endpoint(), handler);
    peer.send(network->getPort(0), "anyone");
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("anyone"));
}

TEST_F(udp_network, batches_keep_order_headroom_and_the_kernels_time)
{
    // The pool has 8 buffers for 21 datagrams, so they can all arrive only if buffers are given
    // back and used again.
    const auto network = started_network(
        {.pool = make_pool(8), .accept_handlers = acceptor, .receive_headroom = 13, .batched_receive = true});
    const auto wall_ticks = [] {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        return to_90khz_ticks(now);
    };

    const auto before = wall_ticks();
    std::vector<std::string> sent;
    // emplace_back returns the stored text, so what is sent and what is expected are the same
    // string.
    for (int i = 0; i < 21; ++i) peer.send(network->getPort(0), sent.emplace_back(std::to_string(i)));
    EXPECT_EQ(delivered(acceptor, sent.size()), sent);

    EXPECT_EQ(acceptor->last_offset, 13);
    EXPECT_TRUE(acceptor->last.time.present);
    // Taking before off both sides keeps the comparison right if the tick count wraps in between.
    // A time earlier than before would turn into a huge unsigned difference and fail.
    EXPECT_LE(acceptor->last.time.ticks - before, wall_ticks() - before);
    // Ticks are rounded to the nearest: 5 microseconds are 0.45 of a tick and add nothing, while 6
    // are 0.54 and add one.
    EXPECT_EQ(to_90khz_ticks({1, 5}), 90'000u);
    EXPECT_EQ(to_90khz_ticks({1, 6}), 90'001u);
}

TEST_F(udp_network, a_datagram_that_does_not_fit_is_dropped)
{
    for (const bool batched : {false, true}) {
        acceptor->texts.clear();
        const auto network = started_network(
            {.accept_handlers = acceptor, .receive_headroom = 13, .batched_receive = batched});
        // 1487 bytes behind a headroom of 13 fill 1500 exactly, so the extra "x" is one byte too
        // many.
        const std::string fits(1487, 'f');
        peer.send(network->getPort(0), fits + "x");
        peer.send(network->getPort(0), fits);
        EXPECT_THAT(delivered(acceptor, 1), ElementsAre(fits));
    }
}

TEST_F(udp_network, receiving_resumes_a_second_after_the_pool_ran_dry)
{
    const auto pool = make_pool(1);
    // Takes the only buffer, so the network finds none when the datagram comes.
    auto hoarded = pool->GetBuffer();
    const auto network = started_network({.pool = pool, .accept_handlers = acceptor});
    peer.send(network->getPort(0), "waited");
    ASSERT_TRUE(run_until([&] { return log.contains("No buffers available"); }));
    EXPECT_TRUE(network->get_buffer()) << "DTLS output falls back to the heap";

    hoarded.reset();
    // One millisecond short of the pause: the buffer is back, but the network must not try again
    // yet.
    clock.advance(999ms);
    settle();
    EXPECT_THAT(acceptor->texts, IsEmpty());
    clock.advance(1ms);
    EXPECT_THAT(delivered(acceptor, 1), ElementsAre("waited"));
}

TEST_F(udp_network, a_handler_may_throw_or_stop_the_network)
{
    const auto network = started_network({.accept_handlers = acceptor, .batched_receive = true});
    const auto port = network->getPort(0);
    // The exception must not end the receiving, or the next datagram would never be delivered.
    acceptor->on_datagram = [] { throw std::runtime_error("handler"); };
    peer.send(port, "throws");
    delivered(acceptor, 1);

    acceptor->on_datagram = [&] { network->stop(); };
    peer.send(port, "stops");
    // With batched receiving this one may already be in memory when the handler stops the network,
    // and it must still be held back.
    peer.send(port, "after the stop");
    EXPECT_THAT(delivered(acceptor, 2), ElementsAre("throws", "stops"));
}

TEST_F(udp_network, sends_the_pieces_as_one_datagram)
{
    const auto network = started_network();
    const auto to = peer.endpoint();
    auto with_header = buffer_of("..head");
    // Moves the start past the two dots, so only "head" goes out.
    with_header.set_offset(2);
    std::vector<byte_view> ranges(udp_socket::max_ranges, view_of("r"));

    EXPECT_TRUE(network->send_parts(to, 0, with_header, buffer_of("+body"), buffer_of("+tail"), false));
    // An empty handle and a buffer that was allocated but not filled both add nothing to the
    // datagram.
    EXPECT_TRUE(network->send_parts(to, 0, {}, buffer_of("alone"), buffer_handle::allocate(8), false));
    EXPECT_TRUE(network->send(to, 0, ranges, false));
    ranges.push_back(view_of("r"));
    EXPECT_FALSE(network->send(to, 0, ranges, false)) << "a cut datagram must not pass for a whole one";

    EXPECT_FALSE(network->simple_async_send(to, 0, {}));
    EXPECT_FALSE(network->simple_async_send(to, 1, buffer_of("no such socket")));
    // Skipping 6 bytes of a 5-byte buffer is refused, while skipping 5 of 9 below sends the
    // remaining "this".
    EXPECT_FALSE(network->simple_async_send(to, 0, buffer_of("short"), 6));
    // More than a UDP datagram can carry over IPv4, which is 65,507 bytes.
    EXPECT_FALSE(send_text(*network, to, std::string(70'000, 'x')));
    EXPECT_TRUE(network->simple_async_send(to, 0, buffer_of("skip this"), 5));

    EXPECT_THAT(peer.wait_for(4), ElementsAre("head+body+tail", "alone", std::string(64, 'r'), "this"));
}

TEST_F(udp_network, a_send_without_a_caller_reports_its_failure_to_the_handler)
{
    const auto network = started_network({.accept_handlers = acceptor});
    network->addHandler(peer.endpoint(), handler);

    // Neither a success nor a failure towards an endpoint without a handler is reported, not even
    // to the acceptor.
    network->handle_simple_send({}, peer.endpoint());
    network->handle_scattered_send(asio::error::no_buffer_space, stranger.endpoint());
    EXPECT_EQ(handler->send_failures + acceptor->send_failures, 0);

    network->handle_simple_send(asio::error::no_buffer_space, peer.endpoint());
    network->handle_scattered_send(asio::error::no_buffer_space, peer.endpoint());
    const auto oversized = buffer_of(std::string(70'000, 'x'));
    // A DTLS packet that cannot be sent is the third failure, after the two completions reported
    // above.
    EXPECT_FALSE(network->dtls_send_packet(oversized, dtls_peer_context::init(0, peer.endpoint())));
    EXPECT_EQ(handler->send_failures, 3);
}

}  // namespace
}  // namespace vemo::test
