/*
 * Sets the bitrate limit, the FEC overhead and the ARQ rate from a loaded policy table. get_action
 * turns the inputs and current targets into a state vector, sorts it into bins and a state number,
 * and looks up that state's entry, which leads to an action with one value per quantity. A policy
 * with learning values also gets a learner, which may replace the action and is told the outcome.
 * Until a policy is adopted or assigned, get_action returns an empty text and leaves the targets
 * alone. The round and the previous round trip carry over between calls.
 */
#include "rate_control/dual_rate_control.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/common/runtime/logger.h"
#include "core/common/runtime/random.h"
#include "rate_control/policy_parser.h"
#include "rate_control/policy_text.h"

namespace vemo {
namespace {

// As a bitrate step this exact value is no percentage: it tells next_bitrate to go by the received
// rate.
constexpr double follow_receive_rate = -200;
constexpr int harmless_loss_times_1000 = 5500;
constexpr std::int64_t default_interval_90khz = 90'000;

/// Bounds the value before converting it, since a file may hold any number. Where the bounds cross, `high`
/// wins.
template <typename Integer>
Integer truncate_within(double value, Integer low, Integer high)
{
    // Converting a double outside the integer's range is undefined, so the comparisons come first.
    // Between 0 and 50, 72.9 gives 50, 12.9 gives 12 and -3 gives 0. NaN fails both comparisons
    // and ends at the lower bound.
    if (value >= static_cast<double>(high)) return high;
    return std::min(value > static_cast<double>(low) ? static_cast<Integer>(value) : low, high);
}

void look_up_values(policy_action& action, const policy_settings& settings)
{
    for (std::size_t quantity = 0; quantity < action_quantities; ++quantity) {
        const auto index = static_cast<std::size_t>(action.indices[quantity]);
        action.values[quantity] = settings.actions[quantity].values[index];
    }
}

/// One entry of the decision's description. Indices are counted from 1 there, as in the file.
std::string describe_entry(const char* name, int index, double value)
{
    return to_text(" ", name, "_ind=", index + 1, " ", name, "_val=", fixed_point_text(value));
}

std::string describe(const policy_action& action, const state_space::inputs& values,
                     const state_space::bins& bins)
{
    std::string text = describe_entry("fec", action.indices[fec_action], action.values[fec_action]) +
                       describe_entry("src", action.indices[source_action], action.values[source_action]) +
                       describe_entry("arq", action.indices[arq_action], action.values[arq_action]);
    for (std::size_t column = 0; column < state_space::columns; ++column) {
        text += describe_entry(state_space::column_names[column], bins[column], values[column]);
    }
    return text;
}

}  // namespace

dual_rate_control::dual_rate_control(std::string id, const rate_policy_options& options)
    : m_id(std::move(id)), m_options(options)
{
    VEMO_LOG(info, general) << "dual_rate_control::dual_rate_control min_bitrate=" << options.min_bitrate
                            << " max_bitrate=" << options.max_bitrate
                            << " max_overhead=" << options.max_overhead << " id=" << m_id;
}

bool dual_rate_control::init(const std::string& path)
{
    return adopt(parse_policy_file({.path = path, .id = m_id}));
}

bool dual_rate_control::init_from_text(std::string_view text)
{
    return adopt(parse_policy_text(text, {.path = "(text)", .id = m_id}));
}

bool dual_rate_control::adopt(std::optional<policy_settings> settings)
{
    // A failed parse returns before anything changes, so an earlier policy stays in use.
    if (!settings) return false;
    // The learner was built from the current settings, so it goes before they are replaced.
    m_learner.reset();
    m_settings = std::make_shared<const policy_settings>(std::move(*settings));
    // One turn per state, starting at 1 because policy entries count actions from 1.
    m_round_robin.assign(m_settings->policy.size(), 1);
    if (m_settings->learning.values) m_learner.emplace(m_id, *m_settings);
    return true;
}

void dual_rate_control::assign(const dual_rate_control& other)
{
    m_learner.reset();
    // The settings are const and shared, not copied, while the round-robin turns are copied and
    // advance separately from here on. The round and the previous round trip of this object stay
    // as they are.
    m_settings = other.m_settings;
    m_round_robin = other.m_round_robin;
    if (other.m_learner) m_learner.emplace(m_id, *other.m_learner);
}

std::string dual_rate_control::get_action(const policy_inputs& inputs, rate_targets& targets)
{
    if (!is_loaded()) return {};

    const state_space::inputs values = state_vector(inputs, targets);
    const state_space::bins bins = m_settings->states.bins_of(values);
    const int state = m_settings->states.state_of(bins);
    interval_outcome outcome = inputs.outcome;
    // A missing or negative duration counts as 90,000 ticks, one second at 90 kHz.
    if (outcome.dtime_90khz < 1) outcome.dtime_90khz = default_interval_90khz;

    policy_action action = choose_action(state);
    if (is_learning()) {
        const policy_learner::choice choice = m_learner->choose(m_round, state, action.number);
        // The replacement is taken without a neighbouring try, and it comes before learn, so that
        // the learner sees the action that is really applied.
        if (choice.follow) action = action_from_index(choice.greedy_action, false);
        m_learner->learn(choice, bins, action, outcome);
    }

    // The targets change in place below, while the ARQ step, the log and the description still
    // need the old values.
    const rate_targets old = targets;
    // Has to precede the bitrate, because next_bitrate sets aside room for the new overhead.
    targets.overhead = next_overhead(action, old.overhead);
    targets.bitrate_limit = next_bitrate(action, inputs, targets);
    targets.arq_rate = next_arq_rate(action, old.arq_rate);

    VEMO_LOG(info, data_path) << "dual_rate_control::() id=" << m_id << " norm_rtt=" << inputs.norm_rtt
                              << " delta_rtt=" << values[0] << " loss=" << values[3]
                              << " congestion=" << values[4] << " state=" << state
                              << " src_a=" << action.values[source_action]
                              << " fec_a=" << action.values[fec_action] << " old_bitate=" << old.bitrate_limit
                              << " new_bitrate=" << targets.bitrate_limit << " old_fec=" << old.overhead
                              << " new_fec=" << targets.overhead << " jr=" << inputs.jitter_ratio;
    ++m_round;
    // Stored only after state_vector has used the previous value for its difference.
    m_previous_norm_rtt = inputs.norm_rtt;
    return to_text(describe(action, values, bins), " state_ind=", state + 1,
                   " old_bitrate=", old.bitrate_limit, " new_bitrate=", targets.bitrate_limit,
                   " delta_time_90khz=", outcome.dtime_90khz);
}

state_space::inputs dual_rate_control::state_vector(const policy_inputs& inputs,
                                                    const rate_targets& targets) const
{
    constexpr float burst = 1;
    // The order must match state_space::column_names, as describe pairs the two by position. The
    // first call has no previous round trip, so its difference is 0.
    return {inputs.norm_rtt - m_previous_norm_rtt.value_or(inputs.norm_rtt),
            inputs.norm_rtt,
            burst,
            static_cast<float>(inputs.loss_times_1000) / 1000,
            static_cast<float>(inputs.congestion) / 100,
            static_cast<float>(inputs.latency_over_rtt),
            static_cast<float>(targets.overhead) / static_cast<float>(m_options.max_overhead),
            static_cast<float>(targets.bitrate_limit) / static_cast<float>(m_options.max_bitrate),
            static_cast<float>(inputs.jitter_ratio)};
}

policy_action dual_rate_control::choose_action(int state)
{
    const policy_settings& settings = *m_settings;
    // The state indexes both the policy and the round-robin turns, so a value outside the table
    // ends here with a default action.
    if (state < 0 || state >= std::ssize(settings.policy)) {
        VEMO_LOG(error, general) << "dual_rate_control::get_action id=" << m_id
                                 << " state is out of boundaries. state=" << state
                                 << " policy_size=" << settings.policy.size();
        return {};
    }

    int entry = settings.policy[static_cast<std::size_t>(state)];
    // With probability epsilon, the entry gives way to the policy's exploring choice. Entries that
    // are random anyway skip the draw.
    if (entry != policy_settings::random_action && settings.explores) {
        if (const double draw = random_fraction(); draw < settings.epsilon) {
            VEMO_LOG(info, data_path)
                << "dual_rate_control::get_action id=" << m_id << " epsilon greedy - taking policy "
                << settings.rr_or_random << ". rand=" << draw << " epsilon=" << settings.epsilon;
            entry = settings.rr_or_random;
        }
    }
    // Checked after the epsilon draw, because rr_or_random may just have turned the entry into
    // either special value. What remains after both checks is an action number counted from 1.
    if (entry == policy_settings::random_action) {
        return action_from_index(random_int(1, static_cast<int>(settings.action_count())) - 1, false);
    }
    if (entry == policy_settings::round_robin) entry = next_round_robin(state);
    return action_from_index(entry - 1, is_learning());
}

int dual_rate_control::next_round_robin(int state)
{
    int& turn = m_round_robin[static_cast<std::size_t>(state)];
    // Returns the current turn and stores the next one. With three actions a state gets 1, 2, 3,
    // 1.
    return std::exchange(turn, turn < m_settings->action_count() ? turn + 1 : 1);
}

// Reads the number as mixed-radix digits, one per quantity, with the first quantity changing
// fastest. With sizes 3, 4 and 2, number 17 gives 17 % 3 = 2, then 5 % 4 = 1, then 1 % 2 = 1. The
// parameter is used up on the way, so the action stores it beforehand.
policy_action dual_rate_control::action_from_index(int number, bool explore) const
{
    policy_action action{.number = number};
    for (std::size_t quantity = 0; quantity < action_quantities; ++quantity) {
        action.indices[quantity] = number % m_settings->actions[quantity].size();
        number /= m_settings->actions[quantity].size();
    }
    if (explore && m_settings->learning.pexplore > 0) try_neighboring_action(action);
    // Comes after the neighbouring try, so that the values belong to the moved indices.
    look_up_values(action, *m_settings);
    return action;
}

/// The action keeps its number, so the outcome is credited to the action that was chosen.
void dual_rate_control::try_neighboring_action(policy_action& action) const
{
    const auto original = action.indices;
    std::optional<std::size_t> moved;
    if (m_settings->learning.pexplore > random_fraction()) {
        moved = static_cast<std::size_t>(random_int(source_action, arq_action));
        // Maps 0 and 1 to a step of -1 or +1. At either end of the list the clamp can undo the
        // step, and the action then stays as chosen although it is logged as moved.
        const int index = original[*moved] + random_int(0, 1) * 2 - 1;
        action.indices[*moved] = std::clamp(index, 0, m_settings->actions[*moved].size() - 1);
    }
    const auto indices_text = [](const auto& indices) {
        return to_text(indices[source_action], ", ", indices[fec_action], ",", indices[arq_action]);
    };
    VEMO_LOG(info, data_path) << "dual_rate_control::action_from_index id=" << m_id
                              << " - explore_src=" << (moved == source_action)
                              << " explore_fec=" << (moved == fec_action)
                              << " explore_arq=" << (moved == arq_action)
                              << " original=" << indices_text(original)
                              << " new = " << indices_text(action.indices);
}

int dual_rate_control::next_overhead(const policy_action& action, int overhead) const
{
    // An absolute value replaces the old overhead, a relative one is added to it. The 0.5 makes
    // the truncation round to nearest: 20 with a step of 4.6 gives 25.1 and so 25.
    const int base = m_settings->actions[fec_action].absolute ? 0 : overhead;
    return truncate_within(base + action.values[fec_action] + 0.5, 0, std::max(0, m_options.max_overhead));
}

/// `targets` holds the old bitrate and the new overhead.
std::uint64_t dual_rate_control::next_bitrate(const policy_action& action, const policy_inputs& inputs,
                                              const rate_targets& targets) const
{
    const double step_percent = action.values[source_action];
    const auto old_bitrate = static_cast<double>(targets.bitrate_limit);
    double bitrate = 0;
    if (step_percent == follow_receive_rate) {
        std::int64_t received = inputs.receive_bitrate;
        if (inputs.loss_times_1000 > harmless_loss_times_1000) received = received * 9 / 10;
        // Leaves room for the FEC so that media and overhead together match what arrived. With
        // 1,000,000 received and an overhead of 25 the media gets 800,000, or 720,000 when loss is
        // above 5.5 %.
        const std::int64_t media_share = received * 100 / (std::int64_t{targets.overhead} + 100);
        bitrate = static_cast<double>(media_share);
    } else if (m_settings->actions[source_action].absolute) {
        const double range =
            static_cast<double>(m_options.max_bitrate) - static_cast<double>(m_options.min_bitrate);
        // Absolute here means a share of the configured range added to the old bitrate, not a
        // replacement for it. Between 200,000 and 2,200,000, a step of 5 adds 100,000.
        bitrate = old_bitrate + range * step_percent / 100;
    } else {
        // A step of -10 turns 1,000,000 into 900,000.
        bitrate = (100 + step_percent) * old_bitrate / 100;
    }
    return truncate_within(bitrate, m_options.min_bitrate, m_options.max_bitrate);
}

int dual_rate_control::next_arq_rate(const policy_action& action, int arq_rate) const
{
    const double value = action.values[arq_action];
    const int whole =
        truncate_within(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // These three values are taken as they are even in a relative policy, so 0 there means a rate
    // of 0 and not an unchanged one.
    const bool names_a_rate =
        value == rate_targets::arq_rate_full || value == rate_targets::arq_rate_unset || value == 0;
    if (m_settings->actions[arq_action].absolute || names_a_rate) return whole;
    // The fraction of the step is already cut off: a rate of 50 and a value of -10.7 add up to 40
    // before the bounds apply.
    return truncate_within(static_cast<double>(arq_rate) + whole, 0, rate_targets::arq_rate_full);
}

}  // namespace vemo
