// A limiter with a policy attached, and the policy's way from one connection to the next.

#include <thread>

#include <gmock/gmock.h>

#include "limiter_rig.h"
#include "policy_json.h"
#include "rate_control/policy_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vemo::test {
namespace {

using admission = limiter::admission;
using testing::HasSubstr;

// The two packets differ in the ARQ flag alone, so a different verdict comes from that flag.
constexpr limiter::packet media{.bytes = 1000};
constexpr limiter::packet resend{.bytes = 1000, .arq = true};

class limiter_policy : public testing::Test {
protected:
    std::string write_policy(const policy_keys& changes = {}) const
    {
        return m_directory.write("policy.json", policy_json(changes));
    }

    temp_dir m_directory;
};

TEST_F(limiter_policy, the_example_file_steers_and_learns_as_documented)
{
    log_capture log;
    limiter_rig rig(tweaked(live_options(), [](auto& o) { o.loss_tolerant = true; }));
    ASSERT_TRUE(rig.limits.load_stream_policy(VEMO_EXAMPLES_DIR "/policy.json", 30, true));
    EXPECT_FALSE(log.contains("[E]") || log.contains(" - error=")) << log.text();

    const struct {
        news what;
        std::uint64_t bitrate;
        int overhead;
    } reports[] = {
        {{}, 8'240'000, 18},
        {{.dropped = 50}, 8'240'000, 23},
        {{.rtt = 300}, 7'828'000, 21},
        {{.dropped = 50, .rtt = 300}, 7'436'600, 26},
        {{.bitrate = 3'100'000, .rtt = 600}, 2'500'000, 24},
    };
    // The reports build on each other: the limit goes up 3 %, holds, then falls 5 % twice, while
    // the overhead moves by -2 or, with drops, +5. In the last row the limit follows the receiver
    // instead: 3'100'000 / 1.24 = 2'500'000.
    for (const auto& step : reports) {
        rig.report(step.what);
        EXPECT_EQ(rig.bitrate, step.bitrate);
        EXPECT_EQ(rig.overhead, step.overhead);
    }
    EXPECT_TRUE(log.contains("update_neighbors"));
}

TEST_F(limiter_policy, loads_and_follows_a_file_of_nine_columns_cut_in_three_and_64_actions)
{
    // Nine columns of three bins make 3^9 = 19'683 states, and three lists of four values make 4 *
    // 4 * 4 = 64 actions. PolNum needs an entry for each state, and Qvalue a row of all states for
    // each action.
    constexpr int states = 19'683;
    constexpr int actions = 64;
    const auto repeated = [](const std::string& value, int count) {
        std::string array = "[" + value;
        for (int i = 1; i < count; ++i) array += ", " + value;
        return array + "]";
    };
    policy_keys keys{{"PolDeltaSourceRate", "[-5, 1, 3, 7]"},
                     {"PolDeltaFecRate", "[-1, 0, 1, 2]"},
                     {"PolDeltaArq", "[-1, 0, 10, 20]"},
                     {"PolNum", repeated(std::to_string(actions), states)},
                     {"Qvalue", repeated(repeated("0", states), actions)}};
    for (const char* column : state_space::column_names) keys[column] = "[1, 2]";
    const std::string policy = learning_json(keys);
    ASSERT_GT(policy.size(), 3'800'000u);

    log_capture log;
    limiter_rig rig(live_options());
    ASSERT_TRUE(rig.limits.load_stream_policy(m_directory.write("policy.json", policy), 40, true));
    EXPECT_FALSE(log.contains("[E]") || log.contains(" - error=")) << log.text().substr(0, 2000);
    // Every state takes the last action, 7 % up, where the built-in rule would go 2 % up.
    rig.report();
    EXPECT_EQ(rig.bitrate, 8'560'000u);
}

TEST_F(limiter_policy, sees_the_report_in_its_own_units)
{
    limiter_rig rig(live_options());
    ASSERT_TRUE(rig.limits.load_stream_policy(write_policy(), 40, false));
    rig.report();
    // Created after the first report, so that the inputs found below can only stem from the
    // second. That first report raised the limit by 10 %, hence 8'800'000 / 20'000'000 = 0.44 for
    // the source rate. The overhead of 20 out of 40 gives 0.5, and the jitter ratio of 20 arrives
    // halved.
    log_capture log;
    rig.report({.packets = 899, .dropped = 101, .rtt = 70, .jitter = 30, .jitter_ratio = 20});
    for (const char* input : {"DeltaRTT_JitterNormSpace_val=1.000000", " RTT_JitterNormSpace_val=2.000000",
                              "ChlossSpace_val=10.000000", "CongestionSpace_val=0.160000",
                              "LatencyOverRTTSpace_val=11.000000", "normalized_fec_val=0.500000",
                              "normalized_source_rate_val=0.440000", "jitter_ratio_val=10.000000"}) {
        EXPECT_THAT(log.text(), HasSubstr(input));
    }
}

TEST_F(limiter_policy, obeys_a_cap_that_the_receiver_sets_later)
{
    limiter_rig rig(live_options());
    ASSERT_TRUE(rig.limits.load_stream_policy(write_policy(), 40, false));
    rig.limits.update_config(false, 5'000'000);
    rig.report();
    EXPECT_EQ(rig.bitrate, 5'000'000u);
}

TEST_F(limiter_policy, a_malformed_file_leaves_the_built_in_rule_in_charge_every_time)
{
    const std::string file = m_directory.write("policy.json", "{ nonsense");
    // The second connection must fail and log just like the first: a bad stream file is read again
    // each time, unlike a default policy that failed. The built-in rule then adds 2 % to
    // 8'000'000.
    for (int connection = 0; connection < 2; ++connection) {
        log_capture log;
        limiter_rig rig(live_options());
        EXPECT_FALSE(rig.limits.load_stream_policy(file, 40, true));
        EXPECT_TRUE(log.contains("bad policy file " + file + " - failed to parse as json"));
        rig.report();
        EXPECT_EQ(rig.bitrate, 8'160'000u);
    }
}

TEST_F(limiter_policy, without_an_arq_rate_only_congestion_refuses)
{
    limiter_rig rig(live_options());
    ASSERT_TRUE(rig.limits.load_stream_policy(write_policy(), 40, false));
    // The plain policy sets no ARQ rate, so resends are not paced and drain() reaches its own
    // bound of 1000. A single lost packet then turns the verdict to refused, which does not happen
    // once an ARQ rate is set.
    EXPECT_EQ(rig.drain(resend), 1000);
    rig.report({.lost = 1});
    EXPECT_EQ(rig.limits.can_send(resend, 1), admission::refused);
}

TEST_F(limiter_policy, arq_rate_paces_resends_and_nothing_else)
{
    // At 2000 packets a second, an ARQ rate of 10 asks for an average gap of 5 ms.
    const struct {
        const char* arq_rate;
        std::chrono::milliseconds gap;
        int granted_of_100;
    } rows[] = {{"[0]", 10ms, 0}, {"[10000]", 0ms, 100}, {"[10]", 4ms, 1}, {"[10]", 10ms, 89}};
    for (const auto& row : rows) {
        // Policies are parked by stream id and file, and all rows use the same id. A directory for
        // each row keeps the paths apart, so that no row can be handed the policy of the row
        // before. It is declared before the file is written and outlives its use.
        const temp_dir directory;
        limiter_rig rig(live_options());
        const std::string file = directory.write("policy.json", policy_json({{"PolAbsArq", row.arq_rate}}));
        ASSERT_TRUE(rig.limits.load_stream_policy(file, 40, false));
        rig.report({.lost = 1});
        // Media must pass in full even at an ARQ rate of 0. The clock stands still meanwhile, so
        // the 1000 packets leave without any gap between them, and the loop below starts from
        // there.
        EXPECT_EQ(rig.drain(media), 1000);

        int granted = 0;
        for (int i = 0; i < 100; ++i) {
            rig.limits.can_send(media, 1);
            rig.clock.advance(row.gap);
            const admission verdict = rig.limits.can_send(resend, 2);
            EXPECT_NE(verdict, admission::refused);
            // A resend that is not granted here is merely put off; the check above rules out a
            // refusal.
            granted += verdict == admission::granted;
        }
        EXPECT_EQ(granted, row.granted_of_100) << row.arq_rate;
    }
}

TEST_F(limiter_policy, a_stream_takes_its_policy_back_while_the_settings_stay)
{
    // Taking the actions in turn, the policy shows in its step how many reports it has seen.
    const std::string file =
        write_policy({{"PolDeltaSourceRate", "[1, 2, 3, 4, 5]"}, {"PolNum", "[-3, -3]"}});
    // The limiter is gone when the lambda returns, and the next connection can take its policy
    // back. One percent of the initial 8'000'000 is 80'000, so 8'080'000 gives 101 - 100 = 1, the
    // first action in turn.
    const auto connect = [&](tweak change = nullptr) {
        limiter_rig rig(tweaked(live_options(), change));
        EXPECT_TRUE(rig.limits.load_stream_policy(file, 40, true));
        rig.report();
        return rig.bitrate / 80'000 - 100;
    };
    EXPECT_EQ(connect(), 1u);
    EXPECT_EQ(connect(), 2u);
    EXPECT_EQ(connect([](auto& o) { o.id = "cam2"; }), 1u);
    // The visit of cam2 did not disturb the turn of cam1, which goes on with 3. A changed maximum
    // starts afresh, and so does the change back, because the policy with the old settings is no
    // longer kept.
    EXPECT_EQ(connect(), 3u);
    EXPECT_EQ(connect([](auto& o) { o.max_bitrate = 9'000'000; }), 1u);
    EXPECT_EQ(connect(), 1u);
}

TEST_F(limiter_policy, streams_that_start_together_get_their_own_copies_of_one_default)
{
    log_capture log;
    const std::string file = write_policy({{"PolNum", "[-3, -3]"}});
    {
        policy_cache cache;
        // Declared after the cache, so the threads are joined before the cache is destroyed.
        std::vector<std::jthread> streams;
        for (const char* id : {"a", "b", "c", "d"}) {
            // The id is captured by value because the loop variable changes while the threads run.
            streams.emplace_back([&, id] {
                const auto policy = cache.default_policy(id, file, {.max_bitrate = 1000});
                ASSERT_TRUE(policy);
                rate_targets targets{.bitrate_limit = 100};
                policy->get_action({}, targets);
                // The first turn lowers by 10 %, from 100 to 90. With a policy shared between
                // streams, the second one to ask would get the next action instead.
                EXPECT_EQ(targets.bitrate_limit, 90u);

                cache.park(id, file, policy);
                EXPECT_EQ(cache.default_policy(id, file, {.max_bitrate = 1000}), policy);
            });
        }
    }
    // Counted after the block, when all four threads have ended. They raced for the default, yet
    // the file may be loaded just once.
    EXPECT_EQ(log.count("init file=" + file + " id=default"), 1);
}

TEST_F(limiter_policy, falls_back_to_the_default_policy)
{
    limiter_rig rig(live_options());
    EXPECT_FALSE(rig.limits.load_stream_policy(m_directory.file("policy_cam1.json"), 40, false));
    ASSERT_TRUE(rig.limits.load_default_policy(write_policy(), 40, false));
    rig.report();
    // The policy goes up by 10 %, where the built-in rule would give 8'160'000, so the figure
    // proves that the default is in charge.
    EXPECT_EQ(rig.bitrate, 8'800'000u);
}

TEST_F(limiter_policy, a_default_that_failed_is_not_tried_again)
{
    policy_cache cache;
    EXPECT_FALSE(cache.default_policy("cam1", m_directory.file("policy.json"), {}));
    // write_policy() has now put a valid file at the path that was missing, yet the cache
    // remembers the failure. The cache is local to the test, so the failure does not reach other
    // tests.
    EXPECT_FALSE(cache.default_policy("cam1", write_policy(), {}));
}

}  // namespace
}  // namespace vemo::test
