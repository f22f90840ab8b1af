// Rate control as a host meets it: the encoder's target, the shaper, and a rate policy.

#include "end_to_end/host.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace vemo::test {
namespace {

constexpr std::uint32_t top_bitrate = 8'000'000;

rig::duration time_for(std::size_t units, std::uint32_t bitrate)
{
    return std::chrono::nanoseconds(8s) * static_cast<std::int64_t>(units * rig::unit_size) / bitrate;
}

/// A host whose encoder the library steers.
class steered_host : public host {
public:
    explicit steered_host(const rig::endpoint& server) : host(server)
    {
        config.limited = VEMO_RATE_CONTROL_ENCODER;
        config.compressed = 0;
    }
    // The stream must end before the target that it writes.
    ~steered_host() { close(); }

    struct tuning {
        std::uint32_t min_bitrate = 0;
        std::uint32_t step_time = 0;
    };

    vemo_result open(const tuning& with)
    {
        vemo_encoder_control encoder{
            .enc_ctrl_max = top_bitrate,
            .enc_ctrl_min = with.min_bitrate,
            .setter = [](std::uint32_t bitrate, std::uint8_t,
                         void* self) { static_cast<steered_host*>(self)->m_target = bitrate; },
            .setter_param = this};
        std::memcpy(encoder.encoder_reserved + 4, &with.step_time, sizeof with.step_time);
        return host::open(&encoder);
    }

    std::uint32_t target() const { return m_target; }

    /// Sends at the target, as an encoder would, until `done` holds. False if it never does.
    bool encode_until(const std::function<bool()>& done) const
    {
        const rig::bytes unit = rig::synthetic_stream(1);
        const rig::time_point deadline = rig::clock::now() + 2 * rig::patience;
        for (rig::time_point due = rig::clock::now(); !done(); due += time_for(1, target())) {
            if (rig::clock::now() > deadline || send_unit(unit) != VEMO_OK) return false;
            std::this_thread::sleep_until(due);
        }
        return true;
    }

private:
    std::atomic<std::uint32_t> m_target = 0;
};

TEST(rate_control, the_encoder_settles_at_a_bottleneck_and_climbs_back_when_it_goes)
{
    constexpr std::uint32_t bottleneck = top_bitrate / 2;
    constexpr std::uint64_t most_reports = 25;
    constexpr std::uint64_t steady_reports = 3;
    constexpr auto report_interval = 600ms;
    rig::receiver server({.keeps = rig::keep::counts, .report_interval = 0s});
    rig::lossy_link link(server.local());
    const auto reports = [&] {
        return server.inspect([](const rig::recording& seen) { return seen.session().reports_sent; });
    };

    // This receiver asks for a missing packet so often that the resends alone would fill the bottleneck. So
    // there are none, and no packet is given up while the test lasts.
    steered_host sender(link.local());
    sender.config.pusher_option = 0;
    sender.config.max_latency = 30'000;
    // Up steps are two seconds apart. This makes each a quarter, so that the climb takes few.
    ASSERT_EQ(sender.open({.step_time = 240}), VEMO_OK);
    EXPECT_EQ(sender.target(), top_bitrate);

    // The first report shows the limiter the round trip of the empty link.
    ASSERT_TRUE(sender.encode_until([&] { return server.session().delivered > 20; }));
    ASSERT_TRUE(server.send_report());
    link.set({.to_server = {.bitrate = bottleneck, .queue_time = 500ms}});
    server.configure([&](rig::receiver_options& options) { options.report_interval = report_interval; });

    // Settled means that for some reports the target has stood and the link has dropped nothing.
    std::pair<std::uint32_t, std::uint64_t> last_state;
    std::uint64_t changed_at_report = 0;
    ASSERT_TRUE(sender.encode_until([&] {
        const std::pair state{sender.target(), link.counts(rig::direction::to_server).dropped};
        if (std::exchange(last_state, state) != state) changed_at_report = reports();
        return reports() > changed_at_report + steady_reports;
    }));
    EXPECT_LE(changed_at_report, most_reports);
    EXPECT_GE(sender.target(), bottleneck * 0.55);
    EXPECT_LE(sender.target(), bottleneck * 1.05);

    link.set({});
    EXPECT_TRUE(sender.encode_until([&] { return sender.target() > bottleneck * 1.05; })) << sender.target();
}

TEST(shaper, paces_a_burst_at_the_streams_bitrate)
{
    constexpr std::size_t units_in_the_bucket = 15;
    constexpr std::size_t paced_units = 200;
    rig::receiver server;
    host sender(server.local());
    sender.config.max_bitrate = top_bitrate;
    sender.config.max_delay_packets = paced_units;
    const rig::bytes burst = rig::synthetic_stream(units_in_the_bucket + paced_units);
    ASSERT_EQ(sender.open(), VEMO_OK);

    const rig::time_point start = rig::clock::now();
    ASSERT_EQ(sender.send(burst, {.bitrate = 0}), VEMO_OK);

    ASSERT_TRUE(arrives(server, burst));
    EXPECT_GE(rig::clock::now() - start, time_for(paced_units, top_bitrate) * 0.9);
}

TEST(shaper, a_full_queue_refuses_or_flushes_and_loses_nothing_that_it_took)
{
    constexpr int queue_length = 3;
    for (const vemo_result when_full : {VEMO_QUEUE_FULL, VEMO_QUEUE_FLUSHED}) {
        rig::receiver server;
        host sender(server.local());
        sender.config.max_bitrate = 200'000;
        sender.config.max_delay_packets = queue_length;
        sender.config.enforce_bitrate = when_full == VEMO_QUEUE_FULL;
        ASSERT_EQ(sender.open(), VEMO_OK);

        rig::bytes taken;
        int times_full = 0;
        for (int number = 0; number < 50; ++number) {
            const rig::bytes unit = rig::synthetic_stream(1, number);
            const vemo_result result = sender.send_unit(unit);
            if (result != VEMO_QUEUE_FULL) taken.insert(taken.end(), unit.begin(), unit.end());
            if (result == VEMO_OK) continue;
            ASSERT_EQ(result, when_full);
            ASSERT_GT(number, queue_length) << "one fits the bucket, and the next ones the queue";
            ++times_full;
        }

        EXPECT_GT(times_full, 0) << when_full;
        EXPECT_TRUE(arrives(server, taken)) << when_full;
    }
}

// The stream's thread changes the rate under the sink's lock while the host's thread is inside the shaper, on
// its way to that lock. The thread sanitizer judges that part.
TEST(shaper, follows_the_encoders_target_while_the_host_sends)
{
    constexpr std::uint32_t lowest = top_bitrate / 4;
    constexpr std::size_t queue_length = 10;
    constexpr std::size_t timed_units = 80;
    rig::receiver server({.report_interval = 20ms,
                          .on_report = [lost = 0u](rig::report& report) mutable { report.lost = ++lost; }});
    steered_host sender(server.local());
    sender.config.max_bitrate = top_bitrate;
    sender.config.max_delay_packets = queue_length;
    sender.config.enforce_bitrate = 1;
    ASSERT_EQ(sender.open({.min_bitrate = lowest}), VEMO_OK);

    rig::bytes taken;
    const auto fill_queue = [&] {
        for (std::size_t tries = 0; tries < queue_length; ++tries) {
            const rig::bytes unit = rig::synthetic_stream(1, taken.size());
            if (sender.send_unit(unit) != VEMO_OK) return;
            taken.insert(taken.end(), unit.begin(), unit.end());
        }
    };
    ASSERT_TRUE(wait_until([&] { return fill_queue(), sender.target() == lowest; }));

    const rig::time_point start = rig::clock::now();
    const std::size_t enough = taken.size() + (queue_length + timed_units) * rig::unit_size;
    ASSERT_TRUE(wait_until([&] { return fill_queue(), taken.size() >= enough; }));

    EXPECT_GE(rig::clock::now() - start, time_for(timed_units, lowest) / 2);
    EXPECT_TRUE(arrives(server, taken));
}

/// A stream with encoder control to a server that turns adaptive FEC on and reports a calm link on demand.
class rate_policy : public testing::Test {
protected:
    /// Halves the bitrate whatever the report says, which the built-in rule would not do on a calm link.
    static constexpr std::string_view halving_policy = R"({
        "DeltaRTT_JitterNormSpace": [], "RTT_JitterNormSpace": [], "BurstSpace": [], "ChlossSpace": [],
        "CongestionSpace": [0.5], "LatencyOverRTTSpace": [], "normalized_fec": [],
        "normalized_source_rate": [], "jitter_ratio": [],
        "PolDeltaSourceRate": [-50], "PolDeltaFecRate": [0], "PolDeltaArq": [-1], "PolNum": [1, 1]})";

    // Policy files are looked for in the working directory.
    void SetUp() override { std::filesystem::current_path(directory.path()); }
    void TearDown() override { std::filesystem::current_path(m_former_directory); }

    void open(const char* stream_id)
    {
        sender.config.sz_stream_id = stream_id;
        sender.config.stream_id_len = static_cast<std::int32_t>(std::strlen(stream_id));
        sender.config.fec_overhead = 20;
        ASSERT_EQ(sender.open({}), VEMO_OK);
    }

    /// Makes the session start again, and with that build a new limiter.
    void restart_session()
    {
        server.send(rig::make_disconnect(rig::disconnect_reason::p2p_abort));
        ASSERT_TRUE(server.wait_for_sessions(2));
        ASSERT_TRUE(wait_until([&] { return sender.stats().status.state == VEMO_STATE_CONNECTED; }));
    }

    std::uint32_t target_after_a_report()
    {
        const rig::bytes data = rig::synthetic_stream(5);
        EXPECT_EQ(sender.send(data), VEMO_OK);
        EXPECT_TRUE(arrives(server, data));
        EXPECT_TRUE(server.send_report());
        return sender.target();
    }

    const temp_dir directory;
    rig::receiver server{{
        .on_connect = [](const auto&, rig::connect_reply& reply) { reply.fec.adaptive = true; },
        .report_interval = 0s,
        .on_report = [](rig::report& report) { report.jitter_ms = report.average_jitter_ms = 0; },
    }};
    steered_host sender{server.local()};

private:
    const std::filesystem::path m_former_directory = std::filesystem::current_path();
};

TEST_F(rate_policy, takes_over_once_the_session_restarts_with_the_servers_adaptive_fec)
{
    directory.write("policy_studio.json", halving_policy);
    ASSERT_NO_FATAL_FAILURE(open("studio"));
    EXPECT_EQ(sender.target(), top_bitrate * 100 / 120) << "fixed FEC takes its share of the first limit";

    // The built-in rule now steps into the room that it was given for fixed FEC. That is not the encoder's.
    EXPECT_LE(target_after_a_report(), top_bitrate);
    const std::int64_t limit = sender.stats().net.limiter_value;
    EXPECT_GE(limit, top_bitrate);

    ASSERT_NO_FATAL_FAILURE(restart_session());
    EXPECT_EQ(target_after_a_report(), limit / 2);
}

TEST_F(rate_policy, a_stream_id_cannot_lead_into_another_directory)
{
    std::filesystem::create_directory("policy_live");
    directory.write("policy_live/studio.json", halving_policy);
    ASSERT_NO_FATAL_FAILURE(open("live/studio"));
    ASSERT_NO_FATAL_FAILURE(restart_session());

    EXPECT_EQ(target_after_a_report(), top_bitrate);
}

}  // namespace
}  // namespace vemo::test
