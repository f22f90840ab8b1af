// The text of a policy file. A policy that loads then steers a stream through good and bad reports.

#include "fuzz/target.h"
#include "rate_control/dual_rate_control.h"
#include "rate_control/policy_json.h"

namespace vemo::fuzz {
namespace {

// Loads a policy from the input and, if that works, asks it for an action in each of twelve
// rounds. The reports are computed from the round number alone, so the input decides the policy
// but not the conditions it meets. One set of targets passes through all the rounds, and the
// limits given here must hold after each.
constexpr rate_policy_options options{
    .min_bitrate = 500'000, .max_bitrate = 8'000'000, .max_overhead = 50, .learn = true};

policy_inputs report_of_round(int round)
{
    // Gives 0, 1, 4, 2, 2, 4, 1 and then repeats, so trouble rises and falls. At 4 the receive
    // bitrate is 6,000,000 >> 4 = 375,000, which is below the host's minimum and tempts a policy
    // to go lower than it may.
    const int trouble = round * round % 7;
    return {
        .congestion = trouble * 25,
        .loss_times_1000 = trouble * 4000,
        .latency_over_rtt = 8 - trouble,
        .norm_rtt = 1 + static_cast<float>(trouble) / 2,
        .jitter_ratio = trouble * 10 - 10,
        .receive_bitrate = 6'000'000u >> trouble,
        .outcome = {.dsrc = 700 >> trouble, .dfec = round * 10, .dlost = trouble * 5, .dtime_90khz = 90'000}};
}

void run(input script)
{
    dual_rate_control policy("fuzz", options);
    // Text that does not load is a normal outcome and ends the run.
    if (!policy.init_from_text(text_of(script.rest()))) return;

    // Starts at the upper limit, and is then carried from round to round, so a small error could
    // add up until a check catches it.
    rate_targets targets{.bitrate_limit = options.max_bitrate};
    for (int round = 0; round < 12; ++round) {
        policy.get_action(report_of_round(round), targets);
        require(targets.bitrate_limit >= options.min_bitrate && targets.bitrate_limit <= options.max_bitrate,
                "a policy keeps the bitrate within the host's limits");
        require(targets.overhead >= 0 && targets.overhead <= options.max_overhead,
                "a policy keeps the overhead within the host's limit");
    }
}

std::vector<bytes> seeds()
{
    std::vector<bytes> files;
    for (const std::string& text :
         {test::policy_json(), test::learning_json(),
          test::learning_json(
              {{"Qdouble", "1"}, {"Qpexplore", "0.5"}, {"Qn0", "2"}, {"Qtd_max_episode", "4"}})})
        files.emplace_back(text.begin(), text.end());
    return files;
}

const target policy("policy", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
