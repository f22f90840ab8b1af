/*
 * Checks how a policy given as JSON text turns network reports into a bitrate, an overhead and an
 * ARQ rate, and how it learns from what is delivered afterwards. The rig loads one policy and
 * starts each decision from the same targets, so a result depends on the report and on what the
 * policy remembers. Binned inputs form a state, the state selects an action, and the next report
 * brings the reward for that action. The learning tests read the resulting tables from log lines.
 */
#include "rate_control/dual_rate_control.h"

#include <set>

#include <gmock/gmock.h>

#include "policy_json.h"
#include "support/log_capture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr rate_policy_options options{
    .min_bitrate = 1'000'000, .max_bitrate = 11'000'000, .max_overhead = 50, .learn = true};
constexpr rate_targets start{.bitrate_limit = 5'000'000, .overhead = 2, .arq_rate = 9800};
constexpr int calm = 0;
constexpr int congested = 100;

struct policy_rig {
    explicit policy_rig(const std::string& json, const rate_policy_options& with = options)
        : policy("cam1", with)
    {
        // Not ASSERT_TRUE, which returns from the function and cannot be used in a constructor.
        // After a failed load the test runs on.
        EXPECT_TRUE(policy.init_from_text(json));
    }

    rate_targets decide(const policy_inputs& inputs = {})
    {
        rate_targets targets = start;
        text = policy.get_action(inputs, targets);
        return targets;
    }

    /// The step of the bitrate, in percent, after a second in which `delivered` packets arrived.
    int step(int congestion, int delivered = 100)
    {
        const rate_targets targets = decide({.congestion = congestion, .outcome = {.dsrc = delivered}});
        return static_cast<int>(targets.bitrate_limit * 100 / start.bitrate_limit) - 100;
    }

    dual_rate_control policy;
    std::string text;
};

TEST(dual_rate_control, turns_an_action_into_targets)
{
    // PolNum counts actions from 1, with the source rate varying fastest, then FEC, then ARQ. Of
    // two values each, action 3 takes the first, second and first (-10 %, 20, 1) and action 6 the
    // second, first and second (+10 %, 10, 2). In the rows with -200 the limit follows the
    // 10'000'000 received: divided by 1.25 that is 8'000'000, and one step of loss above 5500
    // takes a further tenth off.
    const struct {
        policy_keys changes;
        rate_targets expected;
        int loss = 0;
    } rows[] = {
        {{{"PolDeltaSourceRate", "[-10]"}}, {4'500'000, 2, -1}},
        {{{"PolAbsSourceRate", "[10]"}}, {6'000'000, 2, -1}},
        {{{"PolDeltaSourceRate", "[-200]"}, {"PolAbsFec", "[25]"}}, {8'000'000, 25, -1}, 5500},
        {{{"PolDeltaSourceRate", "[-200]"}, {"PolAbsFec", "[25]"}}, {7'200'000, 25, -1}, 5501},
        {{{"PolDeltaFecRate", "[-3]"}, {"PolDeltaArq", "[0]"}}, {4'500'000, 0, 0}},
        {{{"PolAbsFec", "[12.5]"}, {"PolDeltaArq", "[500]"}}, {4'500'000, 13, 10'000}},
        {{{"PolDeltaFecRate", "[5]"}, {"PolDeltaArq", "[-300]"}}, {4'500'000, 7, 9500}},
        {{{"PolAbsArq", "[500]"}}, {4'500'000, 2, 500}},
        {{{"PolDeltaSourceRate", "[1e38]"}, {"PolAbsFec", "[1e38]"}, {"PolDeltaArq", "[1e38]"}},
         {11'000'000, 50, 10'000}},
        {{{"PolDeltaSourceRate", "[-1e38]"}, {"PolAbsFec", "[-1e38]"}, {"PolDeltaArq", "[-1e38]"}},
         {1'000'000, 0, 0}},
        {{{"PolAbsFec", "[10, 20]"}, {"PolAbsArq", "[1, 2]"}, {"PolNum", "[3, 3]"}}, {4'500'000, 20, 1}},
        {{{"PolAbsFec", "[10, 20]"}, {"PolAbsArq", "[1, 2]"}, {"PolNum", "[6, 6]"}}, {5'500'000, 10, 2}},
    };
    for (auto row : rows) {
        row.changes.try_emplace("PolNum", "[1, 1]");
        policy_rig rig(policy_json(row.changes));
        EXPECT_EQ(rig.decide({.loss_times_1000 = row.loss, .receive_bitrate = 10'000'000}), row.expected)
            << "row " << testing::PrintToString(row.changes);
    }
}

TEST(dual_rate_control, bins_make_the_state)
{
    // Two bins of RTT change, three of RTT and two of congestion make the 12 entries of PolNum;
    // they weigh 1, 2 and 6 in the index. The order of the reports matters: the last one falls
    // from 2.5 to 2, so its change is in bin 0, and 0 + 2 + 6 = 8. The log counts states from 1
    // and shows 9.
    policy_rig rig(policy_json({{"DeltaRTT_JitterNormSpace", "[0.25]"},
                                {"RTT_JitterNormSpace", "[1, 2]"},
                                {"PolNum", "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]"}}));
    const struct {
        policy_inputs inputs;
        int state;
    } reports[] = {
        {{.norm_rtt = 1}, 0},  // the first report shows no change, and a threshold belongs to the bin below
        {{.norm_rtt = 1.5}, 1 + 2},
        {{.norm_rtt = 2.5}, 1 + 4},
        {{.congestion = 51, .norm_rtt = 2}, 2 + 6},
    };
    for (const auto& [inputs, state] : reports) {
        rig.decide(inputs);
        EXPECT_THAT(rig.text, HasSubstr(" state_ind=" + std::to_string(state + 1) + " "));
    }
}

TEST(dual_rate_control, copes_with_a_maximum_overhead_of_zero)
{
    policy_rig rig(policy_json({{"CongestionSpace", "[]"}, {"normalized_fec", "[0.5]"}}),
                   {.max_bitrate = 9'000'000});
    rate_targets targets = rig.decide();
    EXPECT_EQ(targets, (rate_targets{4'500'000, 0, -1})) << "2 / 0 is in the last bin";
    // Hands the previous result back in, unlike decide(), because the overhead that was just cut
    // to 0 is what makes 0 / 0.
    rig.policy.get_action({}, targets);
    EXPECT_EQ(targets.bitrate_limit, 4'950'000u) << "0 / 0 is in the first";
}

TEST(dual_rate_control, a_policy_that_did_not_load_does_nothing)
{
    // Built without the rig, whose constructor would report the failed load as an error of the
    // test.
    dual_rate_control policy("cam1", options);
    EXPECT_FALSE(policy.init_from_text(policy_json({{"PolNum", "[1, 9]"}})));
    rate_targets targets = start;
    EXPECT_EQ(policy.get_action({}, targets), "");
    EXPECT_EQ(targets, start);
}

TEST(dual_rate_control, round_robin_keeps_a_turn_for_each_state)
{
    for (policy_keys keys : {policy_keys{{"PolNum", "[-3, -3]"}}, {{"Epsilon", "2"}, {"RRorRandom", "-3"}}}) {
        keys["PolDeltaSourceRate"] = "[1, 2, 3]";
        policy_rig rig(policy_json(keys));
        std::vector<int> steps;
        for (const int state : {calm, calm, congested, calm, calm, congested})
            steps.push_back(rig.step(state));
        // Calm steps see 1, 2, 3 and then 1 again, congested ones 1 and 2. One turn shared by both
        // states would give 1, 2, 3, 1, 2, 3.
        EXPECT_THAT(steps, ElementsAre(1, 2, 1, 3, 1, 2));
    }
}

TEST(dual_rate_control, exploration_reaches_the_actions_it_should)
{
    const struct {
        policy_keys changes;
        std::set<int> steps;
        bool learn = true;
    } rows[] = {
        {{{"PolNum", "[-2, -2]"}}, {1, 2, 3, 4}},
        {{{"Epsilon", "0.5"}}, {1, 2, 3, 4}},
        {{{"RRorRandom", "-2"}}, {2}},
        {{{"Qpexplore", "1"}}, {1, 2, 3}},
        {{{"Qpexplore", "1"}}, {2}, false},
    };
    for (auto row : rows) {
        row.changes.insert(
            {{"PolDeltaSourceRate", "[1, 2, 3, 4]"}, {"Qvalue", "[[0, 0], [0, 0], [0, 0], [0, 0]]"}});
        policy_rig rig(learning_json(row.changes), {.max_bitrate = 9'000'000, .learn = row.learn});
        std::set<int> steps;
        for (int i = 0; i < 300; ++i) steps.insert(rig.step(calm));
        EXPECT_EQ(steps, row.steps) << testing::PrintToString(row.changes);
    }
}

TEST(policy_learning, reward_weighs_delivery_against_loss_and_fec)
{
    const reward_settings settings{
        .fec = {0.5, 1}, .source = {10, 0.5}, .lost = {2, 2}, .loss_ratio = {100, 1}, .minimum = -50};
    const auto reward_of = [&](int delivered, int fec, int lost) {
        return reward(settings, {.dsrc = delivered, .dfec = fec, .dlost = lost, .dtime_90khz = 180'000});
    };
    // 180'000 ticks of 90 kHz are 2 seconds, so 800 delivered are 400 a second and 8 lost are 4.
    // The terms are 10 * sqrt(400) = 200, 2 * 4 * 4 = 32, 0.5 * 20 = 10 and 100 * 8 / 800 = 1.
    EXPECT_DOUBLE_EQ(reward_of(800, 20, 8), 200 - 32 - 10 - 1);
    EXPECT_DOUBLE_EQ(reward_of(0, 20, 8), -32 - 10);
    EXPECT_DOUBLE_EQ(reward_of(0, 0, 100), -50);
    EXPECT_DOUBLE_EQ(reward_of(-800, 0, 0), -50) << "the root of a counter that went backwards";
}

/// The policy's tables, as a copy of it logs them in its first round.
std::string tables_of(const dual_rate_control& policy)
{
    // The capture has to exist before the copy decides. Asking a copy spares the policy under test
    // an extra round.
    log_capture log;
    dual_rate_control copy("copy", options);
    copy.assign(policy);
    rate_targets targets = start;
    copy.get_action({}, targets);
    return log.text();
}

// With the plain settings, Q0 and Q1 being the values of the one action in the two states:
//   report 1, reward 100: nothing is known, so Q0 and its neighbour Q1 become 100 / (1 - 0.5) = 200.
//   report 2, reward 60:  the target is 0.5 * 200 + 60 = 160, alpha is 0.5 - 0.2 * 2/3, so Q1 = 185.333.
//                         Its neighbour Q0 has no visit yet and becomes 120.
//   report 3, reward 80:  the target is 0.5 * 120 + 80 = 140, alpha is 0.5 - 0.2 * 3/4, so Q1 = 169.467.
//                         For the neighbour alpha is 0.4 - 0.1 * 3/5, so Q0 = 126.8.
TEST(policy_learning, updates_match_figures_worked_by_hand)
{
    // In the row with Qlroots both learning rates are at 0.3 from the start: Q1 goes from 200 to
    // 200 - 0.3 * 40 = 188 and then to 188 - 0.3 * 48 = 173.6, while Q0 becomes 120 + 0.3 * 20 =
    // 126.
    const struct {
        policy_keys changes;
        std::string values;
        std::string visits;
    } rows[] = {
        {{}, "126.8,169.467", "2,1"},
        {{{"Qlroots", "[1, 1]"}}, "126,173.6", "2,1"},
        {{{"normTD", "0.5"}}, "126.8,191.404", "2,1"},
        {{{"Qtd_max_episode", "3"}}, "126.8,169.467", "2,1"},  // steps that are not greedy end the episode
        {{{"Qtd_max_episode", "3"}, {"Qn0", "0"}}, "160,277.733", "0,1"},
        {{{"Qdistance", ""}}, "200,160", "0,0"},
    };
    for (auto row : rows) {
        row.changes["PolNum"] = "[1, 1]";
        policy_rig rig(learning_json(row.changes));
        // The first step has no earlier action to credit, so four steps make three updates. A
        // delivery counts for the action chosen one step before: 60 and 80 both go to Q1, as steps
        // two and three were congested.
        rig.step(calm);
        rig.step(congested, 100);
        rig.step(congested, 60);
        rig.step(calm, 80);
        const std::string tables = tables_of(rig.policy);
        EXPECT_THAT(tables, HasSubstr("log_q_matrix id=copy A=true round=0 a=0 values=" + row.values + "\n"));
        EXPECT_THAT(tables, HasSubstr("log_visits id=copy A=true round=0 a=0 values=" + row.visits + "\n"));
    }
}

TEST(policy_learning, neighbours_lie_one_bin_away_in_classes_by_distance)
{
    // Three bins by three. The state is the first bin of loss and the middle one of congestion.
    policy_rig rig(learning_json({{"ChlossSpace", "[1, 2]"},
                                  {"CongestionSpace", "[0.3, 0.6]"},
                                  {"PolDeltaSourceRate", "[0]"},
                                  {"PolNum", "[1, 1, 1, 1, 1, 1, 1, 1, 1]"},
                                  {"Qvalue", "[[0, 0, 0, 0, 0, 0, 0, 0, 0]]"},
                                  {"Qdistance", "[1]"},
                                  {"Qvisit_steps", "[1, 0.5]"}}));
    rig.step(50);
    rig.step(50);
    // Loss varies fastest, so the state itself is entry 3. Entries 0, 4 and 6 lie one bin away in
    // one column and get 1. Entries 1 and 7 lie one bin away in both and get 0.5. Entries 2, 5 and
    // 8 are two bins of loss away and get nothing.
    EXPECT_THAT(tables_of(rig.policy), HasSubstr("values=1,0.5,0,0,1,0,1,0.5,0\n"));
}

TEST(policy_learning, experience_overrides_the_file_after_the_set_number_of_rounds)
{
    for (const bool learn : {true, false}) {
        policy_rig rig(learning_json({{"Qn0", "2"}}), {.max_bitrate = 9'000'000, .learn = learn});
        std::vector<int> steps;
        for (const int state : {calm, congested, congested, congested}) steps.push_back(rig.step(state));
        EXPECT_THAT(steps, ElementsAre(10, -10, -10, learn ? 10 : -10));
    }
}

TEST(policy_learning, one_table_picks_the_action_and_the_other_values_it)
{
    // Table B has learned from the first step and table A is still empty.
    for (const auto& [mode, update] :
         {std::pair{"1", "delta_TD=120 new_val=160 old_q=-1 deltaTD_left=-1 maxq=200"},
          {"2", "delta_TD=-80 new_val=120 old_q=200 deltaTD_left=-1 maxq=0"}}) {
        log_capture log;
        // The table is drawn by lot, so repeat until both steps drew B.
        for (int attempt = 0; attempt < 200 && log.count(" A=0 q-learning") != 2; ++attempt) {
            // Without this, a single draw of B in each of two attempts would pass for two draws in
            // one.
            log.clear();
            policy_rig rig(learning_json({{"PolNum", "[1, 1]"}, {"Qdouble", mode}}));
            rig.step(calm);
            rig.step(congested, 100);
            rig.step(congested, 60);
        }
        ASSERT_EQ(log.count(" A=0 q-learning"), 2);
        // B holds 200 after the first step. Mode 1 reads maxq from B, and 0.5 * 200 + 60 = 160.
        // Mode 2 reads it from the empty A, and the value drops by 80 from 200 to 120.
        EXPECT_THAT(log.text(), HasSubstr(update));
    }
}

}  // namespace
}  // namespace vemo::test
