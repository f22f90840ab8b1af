#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "rate_control/policy_settings.h"

namespace vemo {

/// What the receiver got between two reports.
struct interval_outcome {
    std::int64_t dsrc = 0;  ///< Packets that were neither FEC nor resent.
    int dfec = 0;
    int dlost = 0;
    std::int64_t dtime_90khz = 0;
};

/// How good an interval of positive length was: media delivered, less the cost of loss and FEC.
double reward(const reward_settings& settings, const interval_outcome& outcome);

/// A uniform draw from 0 to 1.
double random_fraction();

/// Q-learning for a rate policy: it estimates what each action is worth in each state, and over time prefers
/// its own best action to the file's. Call choose and then learn for each report. A member of
/// dual_rate_control, used on the same thread.
class policy_learner {
public:
    /// What the value tables make of a state.
    struct choice {
        int state = 0;
        int greedy_action = 0;
        bool known = false;   ///< Some action has been visited here and has a positive value.
        double maxq = 0;      ///< The value of the greedy action.
        double q_prob = 0;    ///< The chance there was of following it.
        bool follow = false;  ///< The greedy action replaces the proposed one.
    };

    /// `settings` must hold a value table and outlive the learner.
    policy_learner(std::string id, const policy_settings& settings);
    /// Starts afresh with a copy of the other's tables.
    policy_learner(std::string id, const policy_learner& other);

    /// `round` counts the reports from 0. `proposed_action` is the file's.
    choice choose(std::uint64_t round, int state, int proposed_action);

    /// Credits the outcome to the previous step, and remembers this one, in which `action` is taken.
    void learn(const choice& current, const state_space::bins& bins, const policy_action& action,
               const interval_outcome& outcome);

private:
    struct tables {
        action_table values;
        action_table visits;
    };

    struct step {
        int state;
        int action;
        state_space::bins bins;
    };

    /// A learning rate, and how far along its decay it is.
    struct learning_rate {
        double alpha;
        double factor;
    };

    /// How one neighbour was updated. The defaults mark one that was left to its trace.
    struct neighbor_update {
        static constexpr int untouched = -7;
        double dist = untouched;
        learning_rate rate{untouched, untouched};
        double old_q = untouched;
        double new_q = untouched;
        double target = untouched;
        double visits = untouched;
        int distance_class = untouched;
        double root = untouched;
    };

    tables& current_tables() { return m_use_a ? m_a : *m_b; }
    void enumerate_neighbors();
    void find_greedy_action(choice& result);
    void update_previous_step(const choice& current, const policy_action& action,
                              const interval_outcome& outcome);
    learning_rate rate_for(std::size_t distance_class, double visits) const;
    void update_etrace(int action, int state);
    void update_TD(double delta, double base);
    void update_neighbors(double target, double base);
    neighbor_update update_neighbor(int state, double target, double base);
    std::string describe_pair(int action, int state, double visits) const;
    void log_q_matrix() const;
    void log_visits() const;
    void log_table(const char* function, const action_table& table, bool is_a) const;

    const std::string m_id;
    const state_space& m_states;
    const reward_settings& m_reward;
    const learning_settings& m_learning;

    tables m_a;
    std::optional<tables> m_b;                   ///< Only for double Q-learning.
    bool m_use_a = true;                         ///< Which pair the current episode updates.
    std::map<int, double> m_neighbor_distances;  ///< By the difference of the state numbers.

    std::uint64_t m_round = 0;
    std::optional<step> m_previous;
    std::map<std::pair<int, int>, double> m_traces;  ///< By action and state, for the steps of this episode.
    int m_episode_counter = 0;
};

}  // namespace vemo
