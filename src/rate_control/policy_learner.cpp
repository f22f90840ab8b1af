/*
 * Runs Q-learning over a table of actions by states, or over a pair of them in the double modes.
 * For each report choose sets the round and the table to update and finds the greedy action; learn
 * relies on both, so it comes second. It turns the outcome into a reward for the previous step,
 * applies it to the pairs traced in this episode and, if distances are set, to the same action in
 * neighbouring states. Visit counts decide whether a value is blended or replaced, and whether an
 * action can be greedy.
 */
#include "rate_control/policy_learner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/common/runtime/logger.h"
#include "core/common/runtime/random.h"
#include "rate_control/policy_text.h"

namespace vemo {
namespace {

/// Values up to this one count as not yet known.
constexpr double tiny = std::numeric_limits<double>::min();
// The tables are logged in rounds 0, 600, 1200 and so on, before that round's update.
constexpr std::uint64_t table_log_period_rounds = 600;

double evaluate(const reward_term& term, double quantity)
{
    return term.weight * std::pow(quantity, term.power);
}

/// Rises from 0 towards 1, and is a half when `rounds` equals `skew`.
double saturation(double rounds, double skew)
{
    return rounds / (skew + rounds);
}

// The root sets how fast this falls: with 0.5, 4 visits give 0.5 and 100 give 0.1. Visits below 1
// count as 1, which keeps zero from giving infinity.
double inverse_root(double visits, double root)
{
    return std::pow(std::max(1.0, visits), -root);
}

// Takes its argument by value, so the caller's table keeps its cells and only the shape is reused.
action_table zeros_like(action_table table)
{
    std::ranges::fill(table.cells, 0);
    return table;
}

}  // namespace

double reward(const reward_settings& settings, const interval_outcome& outcome)
{
    // Time is in ticks of a 90 kHz clock: 30 packets in 45,000 ticks are 60 packets/s. The
    // interval must not be zero.
    const auto per_second = [&outcome](std::int64_t packets) {
        return static_cast<double>(packets) * 90'000 / static_cast<double>(outcome.dtime_90khz);
    };
    const double delivered = per_second(outcome.dsrc);
    const double lost = per_second(outcome.dlost);
    // The loss ratio is taken against the delivered packets, not the total: 5 lost and 20
    // delivered give 0.25. It is left out when nothing was delivered, as there is nothing to
    // divide by.
    const double value = evaluate(settings.source, delivered) - evaluate(settings.lost, lost) -
                         evaluate(settings.fec, outcome.dfec) -
                         (delivered > 0 ? evaluate(settings.loss_ratio, lost / delivered) : 0);
    // A counter that went backwards has no fractional power, and one NaN would spread through the tables for
    // good.
    return std::isnan(value) ? settings.minimum : std::max(value, settings.minimum);
}

double random_fraction()
{
    constexpr int largest = std::numeric_limits<int>::max();
    // The cast has to come before the division, which between two ints would give 0 for every draw
    // below the largest.
    return static_cast<double>(random_int(0, largest)) / largest;
}

// The file's values are only a starting point. All visits begin at zero, so no action counts as
// known at first, and the first update of a pair replaces its value.
policy_learner::policy_learner(std::string id, const policy_settings& settings)
    : m_id(std::move(id)),
      m_states(settings.states),
      m_reward(settings.reward),
      m_learning(settings.learning),
      m_a{.values = *m_learning.values, .visits = zeros_like(*m_learning.values)}
{
    // The second pair exists only in the double modes. current_tables dereferences it whenever
    // m_use_a is false, so that flag may be cleared only when m_b is set.
    if (m_learning.mode != table_mode::single) m_b = m_a;
    enumerate_neighbors();
}

// The references still lead to the settings the other learner was made with, which must outlive
// this one too. The round, the previous step and the traces are not taken over.
policy_learner::policy_learner(std::string id, const policy_learner& other)
    : m_id(std::move(id)),
      m_states(other.m_states),
      m_reward(other.m_reward),
      m_learning(other.m_learning),
      m_a(other.m_a),
      m_b(other.m_b),
      m_neighbor_distances(other.m_neighbor_distances)
{}

// Works out once how far each neighbour is, with offsets of -1, 0 or 1 in each column. The key is
// the state number of the offsets themselves, which equals the difference of two state numbers
// only as long as state_of is linear in the bins.
void policy_learner::enumerate_neighbors()
{
    state_space::bins first{};
    state_space::bins last{};
    for (std::size_t column = 0; column < state_space::columns; ++column) {
        // A column with a single bin has no neighbours, so its offset stays 0.
        last[column] = std::min(m_states.last_bin(column), 1);
        first[column] = -last[column];
    }
    const double exponent = 1.0 / m_states.non_empty_columns();
    state_space::for_each_between(first, last, [&](const state_space::bins& offsets) {
        const auto moved = std::ranges::count_if(offsets, [](int offset) { return offset != 0; });
        // The distance depends on how many columns moved, not on which: with four non-empty
        // columns, one moved gives 1 and two give about 1.19. The state itself is at 0.
        m_neighbor_distances[m_states.state_of(offsets)] = std::pow(static_cast<double>(moved), exponent);
    });
}

policy_learner::choice policy_learner::choose(std::uint64_t round, int state, int proposed_action)
{
    m_round = round;
    // The table is drawn only between episodes, because the traces belong to steps whose updates
    // go to one table. With episodes of one step it is drawn for each report.
    if (m_b && (m_learning.max_episode <= 1 || m_episode_counter == 0)) m_use_a = random_fraction() < 0.5;
    if (round % table_log_period_rounds == 0) {
        log_q_matrix();
        log_visits();
    }

    choice result{.state = state, .greedy_action = proposed_action};
    find_greedy_action(result);
    // Up to round n0 the file's action stands. After that the chance climbs from p0 towards p0 +
    // p1: with n0 600, p0 0.1, p1 0.8 and skew 1000, round 1600 gives 0.1 + 0.8 * 0.5 = 0.5.
    if (const double rounds = static_cast<double>(round) - m_learning.n0; rounds > 0) {
        result.q_prob = m_learning.p0 + m_learning.p1 * saturation(rounds, m_learning.skew);
        result.follow = result.q_prob > random_fraction();
    }
    return result;
}

// In the two double modes one table picks the action and the other gives its value, which curbs
// the upward bias of taking a maximum over noisy estimates. Otherwise the current table does both.
void policy_learner::find_greedy_action(choice& result)
{
    const tables& current = current_tables();
    const tables& other = m_use_a && m_b ? *m_b : m_a;
    const action_table& searched = (m_learning.mode == table_mode::other_picks ? other : current).values;
    const action_table& valued = (m_learning.mode == table_mode::current_picks ? other : current).values;

    // Only visited actions with a positive value compete, and on a tie the lowest number wins. If
    // none qualifies, the proposed action stays and known remains false, but maxq is still read
    // for it.
    double best = tiny;
    for (int action = 0; action < static_cast<int>(searched.actions); ++action) {
        const double value = searched.at(action, result.state);
        if (value > best && current.visits.at(action, result.state) > 0) {
            best = value;
            result.greedy_action = action;
            result.known = true;
        }
    }
    result.maxq = valued.at(result.greedy_action, result.state);
}

// The outcome of a step arrives with the next report, so the first call has nothing to credit and
// only stores its step.
void policy_learner::learn(const choice& current, const state_space::bins& bins, const policy_action& action,
                           const interval_outcome& outcome)
{
    if (m_previous) {
        update_previous_step(current, action, outcome);
        // What follows a step off the greedy path says nothing about the steps before it.
        if (m_episode_counter >= m_learning.max_episode || !current.follow) {
            m_traces.clear();
            m_episode_counter = 0;
        }
    }
    // Stored last, since the update above still needs the earlier step. The action kept is the one
    // really taken, which may not be the greedy one.
    m_previous = step{.state = current.state, .action = action.number, .bins = bins};
}

void policy_learner::update_previous_step(const choice& current, const policy_action& action,
                                          const interval_outcome& outcome)
{
    const step& previous = *m_previous;
    const double r = reward(m_reward, outcome);
    const double base = r / (1 - m_learning.gamma);  // What this reward is worth when it recurs for ever.
    // With gamma 0.9 and r 2, a maxq of 30 gives 0.9 * 30 + 2 = 29. Without a usable maxq the
    // target is the base, 2 / 0.1 = 20.
    const double target = current.maxq > tiny ? m_learning.gamma * current.maxq + r : base;

    std::optional<double> old_q;
    if (current.known && current_tables().visits.at(previous.action, previous.state) > 0) {
        old_q = current_tables().values.at(previous.action, previous.state);
    }
    // If the target is 29 and the old value 25, delta is 4. A previous pair without visits is
    // measured against the base instead.
    const double delta = current.known ? target - old_q.value_or(base) : base;
    // The trace comes first, so that update_TD includes the previous pair and update_neighbors
    // later passes over it.
    update_etrace(previous.action, previous.state);
    update_TD(delta, base);

    VEMO_LOG(info, general) << "dual_rate_control::get_action id=" << m_id << " A=" << m_use_a
                            << " q-learning round=" << m_round << " q_prob=" << current.q_prob
                            << " prev_state=" << previous.state << " prev_action=" << previous.action
                            << " updating neighbors. r=" << r << " dsrc=" << outcome.dsrc
                            << " dfec=" << outcome.dfec << " dlost=" << outcome.dlost
                            << " q_max_index=" << current.greedy_action << " q_action=" << current.follow
                            << " a=" << action.number << " a_fec=" << action.values[fec_action]
                            << " a_src=" << action.values[source_action]
                            << " dtime_90khz=" << outcome.dtime_90khz
                            << " episode_counter=" << m_episode_counter << " delta_TD=" << delta
                            << " new_val=" << target << " old_q=" << old_q.value_or(-1) << " deltaTD_left=-1"
                            << " maxq=" << current.maxq;
    if (!m_learning.distance.empty()) update_neighbors(target, base);
}

// Without lroots the rate follows the rounds: alpha 0.5, alpha_diff 0.4 and skew 100 give 0.5 -
// 0.75 * 0.4 = 0.2 in round 300. With lroots it follows the pair's own visits, and a pair without
// any gets the plain alpha.
policy_learner::learning_rate policy_learner::rate_for(std::size_t distance_class, double visits) const
{
    double factor = 0;
    if (m_learning.lroots.empty()) {
        factor = saturation(static_cast<double>(m_round), m_learning.alpha_skew[distance_class]);
    } else if (visits > 0) {
        factor = inverse_root(visits, m_learning.lroots[distance_class]);
    }
    return {.alpha = m_learning.alpha[distance_class] - factor * m_learning.alpha_diff[distance_class],
            .factor = factor};
}

// A pair new to the episode starts at 1. When it comes up again its trace grows: at a rate of 0.2,
// a trace of 1 becomes 0.8 * 1 + 1 = 1.8.
void policy_learner::update_etrace(int action, int state)
{
    const double visits = current_tables().visits.at(action, state);
    const auto [trace, inserted] = m_traces.try_emplace({action, state}, 1.0);
    if (inserted) {
        VEMO_LOG(info, general) << "dual_rate_control::insert_etrace id=" << m_id << " A=" << m_use_a
                                << describe_pair(action, state, visits) << " alpha=1 new_etrace=1.0 factor=0";
        return;
    }
    const learning_rate rate = rate_for(0, visits);
    trace->second = (1 - rate.alpha) * trace->second + 1;
    VEMO_LOG(info, general) << "dual_rate_control::update_etrace id=" << m_id
                            << describe_pair(action, state, visits) << " alpha=" << rate.alpha
                            << " new_etrace=" << trace->second << " factor=" << rate.factor;
}

// Every traced pair gets the same delta, scaled by its own trace and rate. Distance class 0 serves
// for these pairs.
void policy_learner::update_TD(double delta, double base)
{
    tables& current = current_tables();
    for (const auto& [pair, trace] : m_traces) {
        const auto [action, state] = pair;
        const double visits = current.visits.at(action, state);
        const learning_rate rate = rate_for(0, visits);
        const double lambda_factor = m_learning.td_root > 0
                                         ? inverse_root(visits, m_learning.td_root)
                                         : saturation(static_cast<double>(m_round), m_learning.td_skew);
        const double lambda = m_learning.td_lambda * lambda_factor;
        // Below 1, norm_td also brings in lambda: a rate of 0.2, norm_td 0.5 and lambda 0.6 give
        // 0.2 * 0.5 * 0.4 = 0.04.
        const double alpha = rate.alpha * m_learning.norm_td * (m_learning.norm_td < 1 ? 1 - lambda : 1);

        double& value = current.values.at(action, state);
        // A value of 25 with delta 4, alpha 0.2 and trace 1.8 becomes 26.44. Without visits there
        // is no estimate worth blending, so the base replaces it.
        value = visits > 0 ? value + delta * alpha * trace : base;
        VEMO_LOG(info, general) << "dual_rate_control::update_TD id=" << m_id << " A=" << m_use_a
                                << describe_pair(action, state, visits) << " Q=" << value
                                << " etrace=" << m_learning.gamma * trace * lambda << " delta_TD=" << delta
                                << " factor=" << rate.factor << " alpha=" << alpha
                                << " lambda_factor=" << lambda_factor << " lambda=" << lambda;
    }
    // Counts updates, not reports; learn compares it with max_episode to end the episode.
    ++m_episode_counter;
}

// Covers the box of bins within one step of the previous state, clipped at the edges: in a column
// whose last bin is 9, bin 9 gives 8 to 9. The previous state lies in the box too.
void policy_learner::update_neighbors(double target, double base)
{
    const step& previous = *m_previous;
    state_space::bins first{};
    state_space::bins last{};
    for (std::size_t column = 0; column < state_space::columns; ++column) {
        first[column] = std::max(previous.bins[column] - 1, 0);
        last[column] = std::min(previous.bins[column] + 1, m_states.last_bin(column));
    }
    state_space::for_each_between(first, last, [&](const state_space::bins& bins) {
        const int state = m_states.state_of(bins);
        // Pairs with a trace have already had this reward from update_TD, and a second update
        // would count it twice. They are still logged, with the untouched marks.
        const bool traced = m_traces.contains({previous.action, state});
        const neighbor_update update = traced ? neighbor_update{} : update_neighbor(state, target, base);
        VEMO_LOG(info, general) << "dual_rate_control::update_neighbors id=" << m_id
                                << " q-learning round=" << m_round << " prev_state=" << previous.state
                                << " ofs=" << state - previous.state << " dist=" << update.dist
                                << " alpha=" << update.rate.alpha << " old_q=" << update.old_q
                                << " new_q=" << update.new_q << " new_val=" << update.target
                                << " prev_state_indexes=" << state_space::state_key(previous.bins)
                                << " neighbor_indexes=" << state_space::state_key(bins)
                                << " visits=" << update.visits << " factor=" << update.rate.factor
                                << " q_dist_ind=" << update.distance_class << " roots_at_ind=" << update.root;
    });
}

policy_learner::neighbor_update policy_learner::update_neighbor(int state, double target, double base)
{
    const std::vector<double>& bounds = m_learning.distance;
    const double dist = m_neighbor_distances[state - m_previous->state];
    // Picks the first bound that is not below the distance: with bounds 0 and 1, a distance of 1
    // is in class 1 and 1.19 in class 2. The class can thus equal the number of bounds, so the
    // settings indexed by it need one entry more than there are bounds.
    const auto distance_class =
        static_cast<std::size_t>(std::ranges::lower_bound(bounds, dist) - bounds.begin());

    double& value = current_tables().values.at(m_previous->action, state);
    double& visits = current_tables().visits.at(m_previous->action, state);
    const learning_rate rate = rate_for(distance_class, visits);
    // Filled before value and visits are written, since both are references into the tables and
    // the log reports what they held. At a rate of 0.1, a value of 20 moves towards a target of 29
    // to reach 20.9.
    const neighbor_update update{
        .dist = dist,
        .rate = rate,
        .old_q = value,
        .new_q = visits > 0 ? (1 - rate.alpha) * value + rate.alpha * target : base,
        .target = target,
        .visits = visits,
        .distance_class = static_cast<int>(distance_class),
        .root = m_learning.lroots.empty() ? -1 : m_learning.lroots[distance_class],
    };
    value = update.new_q;
    // The one place where visits grow. The step depends on the distance class, and once the count
    // is above zero the action can be found greedy in that state.
    visits += m_learning.visit_steps[distance_class];
    return update;
}

std::string policy_learner::describe_pair(int action, int state, double visits) const
{
    return to_text(" ", m_round, " episode_counter=", m_episode_counter, " action=", action, " state=", state,
                   " visits=", visits);
}

void policy_learner::log_q_matrix() const
{
    log_table("log_q_matrix", m_a.values, true);
    if (m_b) log_table("log_q_matrix", m_b->values, false);
}

void policy_learner::log_visits() const
{
    log_table("log_visits", m_a.visits, true);
    if (m_b) log_table("log_visits", m_b->visits, false);
}

void policy_learner::log_table(const char* function, const action_table& table, bool is_a) const
{
    for (std::size_t action = 0; action < table.actions; ++action) {
        // The cells lie action by action: with 3 states, action 2 has cells 6 to 8.
        const auto row = std::span(table.cells).subspan(action * table.states, table.states);
        VEMO_LOG(info, general) << "dual_rate_control::" << function << " id=" << m_id
                                << (is_a ? " A=true" : " A=false") << " round=" << m_round << " a=" << action
                                << " values=" << joined_text(row, ",");
    }
}

}  // namespace vemo
