// Figures and outcomes that vemo.h gives a host to rely on, beyond the first connection: how long a session
// counts as up, what the statistics say once it is lost, how an upload's rate changes, and how TCP and TLS
// fail.

#include "end_to_end/upload_host.h"
#include "support/openssl_server.h"
#include "support/tcp_peer.h"
#include "support/wait.h"

#include <future>
#include <mutex>

namespace vemo::test {
namespace {

// The receiver leaves key exchanges unanswered until ten have arrived, so the try is more than a
// second old when the session comes up. Ten sends have nine gaps of 150 ms, or 1350 ms, which
// whole seconds show as 1; counted from the session's own start, the figure would be 0.
TEST(session_figures, the_time_connected_counts_from_the_start_of_the_try_that_opened_the_session)
{
    rig::receiver server({.ignored_requests = {rig::message_id::key_exchange}});
    host sender(server.local());
    // The open blocks until the session is up, so it needs a thread of its own while this one
    // watches the receiver. The future is declared last and its destructor waits for the call, so
    // a failed assertion below can't destroy the host or the server under a running open.
    std::future<vemo_result> opening = std::async(std::launch::async, [&] { return sender.open(); });

    // The key exchange is sent again every 150 ms, so ten of them take more than 1.3 s.
    const auto key_exchanges = [](const rig::recording& seen) {
        return seen.messages_with(rig::message_id::key_exchange).size();
    };
    ASSERT_TRUE(server.wait_until([&](const rig::recording& seen) { return key_exchanges(seen) >= 10; }));
    // From here on the next repeated key exchange gets its answer, and the open can finish.
    server.configure([](rig::receiver_options& options) { options.ignored_requests.clear(); });
    ASSERT_EQ(opening.get(), VEMO_OK);

    const stream_stats just_opened = sender.stats();
    EXPECT_EQ(just_opened.status.state, VEMO_STATE_CONNECTED);
    EXPECT_GE(just_opened.status.connected_seconds, 1u) << "the session itself has only just come up";
}

TEST(session_figures, a_lost_session_shows_why_until_the_next_send_lets_it_go)
{
    rig::receiver server;
    host sender(server.local());
    // With reconnecting on, the lost state that is read below need not last.
    sender.config.auto_reconnect = 0;
    ASSERT_EQ(sender.open(), VEMO_OK);

    constexpr std::uint32_t authentication = 8;
    server.send(rig::make_disconnect(authentication));
    // The disconnect arrives on the library's own time, so its effect is polled for.
    ASSERT_TRUE(wait_until([&] { return sender.stats().status.state == VEMO_STATE_DISCONNECTED; }));
    const stream_stats lost = sender.stats();
    EXPECT_EQ(lost.result, VEMO_OK);
    EXPECT_EQ(lost.status.error, VEMO_ERROR_AUTHENTICATION);

    // This send fails and also lets the session go, so the order matters: the statistics above
    // still succeed, and those below fail.
    EXPECT_EQ(sender.send_unit(rig::synthetic_stream(1)), VEMO_ERROR);
    const library_log log(VEMO_LOG_ERROR);
    for (int call = 0; call < 2; ++call) {
        vemo_connection_status status{};
        // 77 marks the fields before each call, so that a failing call that wrote zeros or old
        // figures would show. The null arguments leave out the parts that are not asked for, which
        // gives each of the two calls its own line in the log.
        status.state = status.error = 77;
        vemo_network_stats net{};
        net.rtt = 77;
        EXPECT_EQ(vemo_get_stats(sender.handle, &status, nullptr, nullptr), VEMO_ERROR);
        EXPECT_EQ(vemo_get_stats(sender.handle, nullptr, &net, nullptr), VEMO_ERROR);
        EXPECT_EQ(std::tuple(status.state, status.error, net.rtt), std::tuple(77, 77, 77u))
            << "nothing written";
    }
    // Two rounds with one failing call of each sort make two lines of each text.
    EXPECT_EQ(log.count("[E] vemo_get_stats - failed to acquire status."), 2);
    EXPECT_EQ(log.count("[E] vemo_get_stats - failed to acquire stats."), 2);
}

/// The bitrate that each of a server's reports measured, once the upload's data had begun to arrive.
class report_rates {
public:
    // The callback holds `this`, so the object has to outlive the receiver that takes these
    // options. The tests declare it before the server for that reason.
    rig::receiver_options options()
    {
        return upload_server({.report_interval = 250ms, .on_report = [this](rig::report& report) {
                                  const std::lock_guard lock(m_mutex);
                                  // Zeros are dropped until the first rate above zero and kept
                                  // from then on: reports of 0, 0, 5, 0 are stored as 5, 0. Later
                                  // zeros have to stay, since they are what shows a stopped
                                  // upload.
                                  if (report.bitrate > 0 || !m_rates.empty())
                                      m_rates.push_back(report.bitrate);
                              }});
    }

    std::vector<std::uint32_t> rates() const
    {
        // Copies under the lock, because reports go on arriving while a test looks at the rates.
        const std::lock_guard lock(m_mutex);
        return m_rates;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_rates;
};

TEST(upload_rate, zero_holds_the_data_back_until_another_rate_is_set)
{
    report_rates seen;
    rig::receiver server(seen.options());
    upload_host sender(server.local(), 2'000'000);
    sender.config.max_bitrate = sender.config.target_bitrate = 8'000'000;
    ASSERT_EQ(sender.start(), VEMO_OK);
    // Data must have arrived before the rate goes to zero, or the zeros that follow would be
    // dropped as leading ones and the waits for reports would not end.
    ASSERT_TRUE(sender.wait_until_sent(300'000));

    ASSERT_EQ(vemo_set_upload_file_target_bitrate(sender.handle, 0), VEMO_OK);
    // Counts from the moment of the call, so reports that came in earlier don't satisfy the wait.
    const auto reports_after = [&](std::size_t count) {
        const std::size_t before = seen.rates().size();
        return wait_until([&] { return seen.rates().size() >= before + count; });
    };
    // The first report after the change may still cover data that was on its way. The position is
    // read after it, and the next four reports, about a second at 250 ms each, must find it
    // unmoved.
    ASSERT_TRUE(reports_after(1));
    const std::int64_t held = sender.progress().done;
    ASSERT_TRUE(reports_after(4));
    EXPECT_EQ(sender.progress().done, held);
    EXPECT_EQ(seen.rates().back(), 0u);

    // The same upload goes on from where it was held, and the whole content must still arrive.
    ASSERT_EQ(vemo_set_upload_file_target_bitrate(sender.handle, 8'000'000), VEMO_OK);
    EXPECT_EQ(sender.finish(), VEMO_OK);
    EXPECT_TRUE(holds(server, sender.content));
}

// The same rate is set after the start in both rounds, and just the configured rate differs. Begun
// at 8 Mbit/s, the upload runs at speed from the outset; begun at zero, it has to climb.
TEST(upload_rate, a_rate_set_later_climbs_from_where_the_configuration_let_the_upload_start)
{
    constexpr std::int64_t rate = 8'000'000;
    for (const std::int64_t configured : {rate, std::int64_t{0}}) {
        report_rates seen;
        rig::receiver server(seen.options());
        upload_host sender(server.local(), 1'500'000);
        sender.config.max_bitrate = rate;
        sender.config.target_bitrate = configured;
        ASSERT_EQ(sender.start(), VEMO_OK);
        ASSERT_EQ(vemo_set_upload_file_target_bitrate(sender.handle, rate), VEMO_OK);
        EXPECT_EQ(sender.finish(), VEMO_OK);
        EXPECT_TRUE(holds(server, sender.content));

        // The first report that shows data may cover only part of its interval; the second is whole.
        const std::vector<std::uint32_t> rates = seen.rates();
        // Guards the index 1 used below.
        ASSERT_GE(rates.size(), 2u) << configured;
        if (configured > 0) {
            EXPECT_GT(rates[1], rate / 2);
        } else {
            // A tenth of the rate is 800 kbit/s, or 25,000 bytes in a report's 250 ms.
            EXPECT_LT(rates[1], rate / 10) << "it starts at a packet per second";
            // At the full rate, 1,500,000 bytes are 12 Mbit and take 1.5 s, which is six reports.
            // More than six means that the upload was slower than that.
            EXPECT_GT(rates.size(), 6u) << "and climbs over many reports";
        }
    }
}

TEST(tcp_figures, every_failure_to_connect_is_a_plain_error_whose_cause_is_in_the_log)
{
    // The temporary peer is gone at the end of this statement, which leaves a port where nothing
    // listens.
    const std::uint16_t closed_port = tcp_peer().port();
    const openssl_server untrusted(self_signed_identity());
    const struct {
        std::int32_t protocol;
        std::uint16_t port;
        const char* cause;
    } cases[] = {
        {VEMO_PROTOCOL_TCP, closed_port, "[E] TsTcpSender::handle_connect Connection refused"},
        {VEMO_PROTOCOL_TLS, untrusted.port(), "[E] TsTcpSender::handle_handshake certificate verify failed"},
    };
    for (const auto& [protocol, port, cause] : cases) {
        // A new log for each case, so that the lines of one can't satisfy the checks of the next.
        const library_log log(VEMO_LOG_ERROR);
        host sender(rig::endpoint{.port = port});
        sender.config.protocol = protocol;
        EXPECT_EQ(sender.open(), VEMO_ERROR) << cause;
        EXPECT_TRUE(log.contains(cause)) << log.text();
        EXPECT_TRUE(log.contains("[E] vemo_open_stream_with_rtmp tcp not connected. state=3")) << log.text();
    }
}

TEST(tcp_figures, a_server_that_stops_reading_leaves_100_mib_queued_and_then_each_send_fails)
{
    constexpr std::int64_t queue_limit = 100 * 1024 * 1024;
    tcp_peer server;
    host sender(rig::endpoint{.port = server.port()});
    sender.config.protocol = VEMO_PROTOCOL_TCP;
    ASSERT_EQ(sender.open(), VEMO_OK);

    const rig::bytes block = rig::synthetic_stream(5000);
    // Counts accepted blocks alone, since the loop ends at the first refusal before adding. The
    // bound of twice the limit ends the loop even if the library never refuses.
    std::int64_t taken = 0;
    while (taken < 2 * queue_limit && sender.send_unit(block) == VEMO_OK) taken += std::ssize(block);
    // Some of it has gone into the sockets' buffers, which the system sizes.
    EXPECT_GE(taken, queue_limit);
    // 32 MiB is the allowance for those buffers, so the total has to stay below 132 MiB.
    EXPECT_LT(taken, queue_limit + 32 * 1024 * 1024);

    // Begins after the loop, whose last send has already failed and logged its overflow. Begun
    // earlier, the log would count three lines instead of two.
    const library_log log(VEMO_LOG_ERROR);
    EXPECT_EQ(sender.send_unit(block), VEMO_ERROR);
    EXPECT_EQ(sender.send_unit(block), VEMO_ERROR);
    EXPECT_EQ(log.count("[E] TsTcpSender::SendData OVERFLOW"), 2);
    EXPECT_EQ(sender.stats().status.state, VEMO_STATE_CONNECTED) << "the connection stays";
}

}  // namespace
}  // namespace vemo::test
