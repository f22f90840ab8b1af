/*
 * Plays through the life of a session: time-outs, unanswered requests, failures, DTLS outcomes,
 * stopping, and the limits checked when a connection is accepted. Time passes through run_for,
 * which moves the frozen clock and polls for due work. Results are read from the sink's state and
 * status and from the listener's count of failures. Settings are made on a sink before connect(),
 * and again after renew(), which replaces it.
 */
#include "core/common/security/dtls_report_code.h"
#include "sinks/base/sink_fixture.h"
#include "support/log_capture.h"

namespace vemo::test {
namespace {

using network_sink_life = sink_fixture;

TEST_F(network_sink_life, a_silent_peer_times_out_at_the_first_check_after_the_limit)
{
    connect();
    // The clock moves in steps of 50 ms: at 25,450 ms the session still stands, and the step to
    // 25,500 ms ends it.
    run_for(25'450ms);
    EXPECT_EQ(sink->state(), sink_state::connected);
    run_for(50ms);
    EXPECT_EQ(sink->state(), sink_state::idle);
    EXPECT_EQ(sink->status(), status_code::timeout);

    run_for(30s);
    EXPECT_EQ(listener->failures, 1);
}

TEST_F(network_sink_life, any_sign_of_life_puts_the_time_out_off)
{
    // With a limit of 6 s one pause of 5 s is harmless, but two in a row are not. So the report,
    // the resend request and the reply must each count as a sign of life.
    sink->m_timeout = 6s;
    connect();
    run_for(5s);
    report({});
    run_for(5s);
    request_resend(0);
    run_for(5s);
    sink->send_custom_message(0, unit, 0);
    // The reply has to match the request just sent, so that request is read back from the last
    // datagram.
    const auto request = server.open(channel->datagrams.back());
    receive(server.seal_reply(*request, rig::make_reply(rig::message_id::custom)));
    run_for(6s);
    EXPECT_EQ(listener->failures, 0);
    // Uptime runs to the last sign of life at 15 s, not to the present 21 s.
    EXPECT_EQ(sink->get_uptime_seconds(), 15);

    run_for(1s);
    EXPECT_EQ(listener->failures, 1);
}

TEST_F(network_sink_life, missing_reports_decay_the_limit_every_two_seconds)
{
    add_limiter();
    connect();
    // Calls add up, so the limit is read at 4450, 4500, 6450 and 6500 ms. Each step down leaves
    // three quarters of it.
    const auto limit_after = [&](std::chrono::milliseconds time) {
        run_for(time);
        return sink->get_limiter_info()->bitrate_limit;
    };
    EXPECT_EQ(limit_after(4450ms), 8'000'000u);
    EXPECT_EQ(limit_after(50ms), 6'000'000u);
    EXPECT_EQ(limit_after(1950ms), 6'000'000u);
    EXPECT_EQ(limit_after(50ms), 4'500'000u);
}

TEST_F(network_sink_life, an_unanswered_request_fails_the_session_unless_it_is_the_applications)
{
    connect();
    EXPECT_TRUE(sink->send_custom_message(0, bytes(1400), 0));
    EXPECT_FALSE(sink->send_custom_message(0, bytes(1401), 0));
    run_for(11s);
    EXPECT_EQ(listener->failures, 0);

    sink->stop_multicast();
    // The silence now totals 22 s, less than the 25,450 ms a silent peer survives in the first
    // test. So it is the unanswered request that ends the session.
    run_for(11s);
    EXPECT_EQ(listener->failures, 1);
    EXPECT_EQ(sink->status(), status_code::timeout);
}

TEST_F(network_sink_life, a_failure_is_told_once_keeps_its_first_cause_and_ends_the_rates)
{
    connect();
    report({.received = 50, .bitrate = 900, .packet_rate = 9});
    // Reason 14 becomes the status limit. The two failures after it neither replace that status
    // nor reach the listener.
    ask(rig::make_disconnect(14));
    sink->on_dtls_report_status(dtls_report_code::plain_after_dtls, false);
    sink->network_failure();

    EXPECT_EQ(listener->failures, 1);
    EXPECT_EQ(sink->status(), status_code::limit);
    // Totals outlive the failure, while the rates drop to zero.
    EXPECT_EQ(received().network.recv, 50u);
    EXPECT_EQ(received().network.bitrate + received().network.packet_rate, 0u);
    EXPECT_EQ(ask(rig::make_message(rig::message_id::pause)), bytes{});
}

TEST_F(network_sink_life, dtls_outcomes_map_to_their_statuses)
{
    using enum dtls_report_code;
    // Two outcomes depend on the flags: not_verified fails only with verification on, and
    // plain_before_dtls only with turned_off set.
    const struct {
        dtls_report_code code;
        bool verify, turned_off;
        status_code expected;
    } cases[] = {
        {verified, true, false, status_code::none},
        {plain_before_dtls, true, false, status_code::none},
        {not_verified, false, false, status_code::none},
        {not_verified, true, false, status_code::certificate_error},
        {plain_after_dtls, false, false, status_code::dtls_handshake_error},
        {srp_failed, true, false, status_code::srp_authentication},
        {plain_before_dtls, true, true, status_code::dtls_handshake_error},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(&test - cases);
        // A failed sink keeps its first cause, so each case needs a new one.
        renew();
        sink->set_certificate_verification(test.verify);
        connect();
        sink->on_dtls_report_status(test.code, test.turned_off);
        EXPECT_EQ(sink->status(), test.expected);
        EXPECT_EQ(listener->failures, test.expected != status_code::none);
    }
}

TEST_F(network_sink_life, stop_ends_timers_and_requests_and_lets_go_of_everything)
{
    connect();
    // connect() has already started the sink, through attach().
    EXPECT_FALSE(sink->start());
    // Leaves a request without an answer. If stop() did not drop it, it would time out within the
    // 30 s below and be told as a failure.
    sink->stop_multicast();
    EXPECT_TRUE(sink->disconnect(status_code::stopped));
    EXPECT_THAT(messages(rig::message_id::disconnect),
                testing::ElementsAreArray(std::vector(5, rig::make_disconnect(13))));

    EXPECT_TRUE(sink->stop());
    EXPECT_FALSE(sink->stop());
    channel->datagrams.clear();
    EXPECT_FALSE(send());
    EXPECT_FALSE(sink->disconnect(status_code::stopped));
    run_for(30s);

    EXPECT_THAT(channel->datagrams, testing::IsEmpty());
    EXPECT_EQ(listener->failures, 0);
    // Only the fixture's own references are left, so no timer or pending request still holds the
    // listener or the sink.
    EXPECT_EQ(listener.use_count(), 1);
    EXPECT_EQ(sink.use_count(), 1);
}

TEST_F(network_sink_life, an_owner_that_only_the_sink_keeps_alive_may_stop_it_from_its_destructor)
{
    // Owner and sink hold each other, and after the move below only the sink holds the owner. When
    // stop() lets go of its listener, this destructor calls stop() again from within, which must
    // not deadlock. The fixture's own reference keeps the sink alive meanwhile.
    struct owner : noting_listener {
        ~owner() override { sink->stop(); }
        std::shared_ptr<data_sink> sink;
    };
    auto last = std::make_shared<owner>();
    last->sink = sink;
    sink->set_listener(std::move(last));
    connect();
    EXPECT_TRUE(sink->stop());
}

TEST_F(network_sink_life, the_latency_saturates_and_bounds_the_store)
{
    sink->attach(channel);
    // accept() is called directly because connect() fixes the latency at 1000 ms. 70,000 is cut to
    // 65,535, the largest 16-bit number.
    ASSERT_TRUE(sink->accept(ssrc, 70'000));
    EXPECT_EQ(sink->get_latency(), 65535);

    renew();
    // At this packet rate even a latency of 10 ms is refused.
    sink->m_max_packet_rate = 524'288;
    sink->attach(channel);
    EXPECT_FALSE(sink->accept(ssrc, 10));
    EXPECT_EQ(sink->status(), status_code::bitrate_latency_too_high);
}

TEST_F(network_sink_life, long_sequence_numbers_need_a_server_that_knows_them)
{
    for (const std::uint32_t build : {41720u, 41721u}) {
        const log_capture log(log_level::info);
        renew();
        sink->m_allow_high = true;
        // With a latency of 1000 ms this rate spans 50,000 packets, more than half of the 65,536
        // values of a 16-bit sequence number.
        sink->m_max_packet_rate = 50'000;
        sink->m_remote_version = {1, 14, 0, build};
        connect();
        EXPECT_EQ(log.contains("max_latency=1000 high=1"), build == 41721) << log.text();
        EXPECT_EQ(log.contains("doesn't support high bitrate. remote=1.14 .0.41720"), build == 41720);
    }
}

}  // namespace
}  // namespace vemo::test
