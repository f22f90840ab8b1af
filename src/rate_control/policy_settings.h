#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rate_control/state_space.h"

// The content of a rate-policy file, as plain values. docs/rate-policy.md explains every key.

namespace vemo {

/// One number for each action in each state.
struct action_table {
    double& at(int action, int state) { return cells[index(action, state)]; }
    double at(int action, int state) const { return cells[index(action, state)]; }
    std::size_t index(int action, int state) const
    {
        return static_cast<std::size_t>(action) * states + static_cast<std::size_t>(state);
    }

    std::size_t actions = 0;
    std::size_t states = 0;
    std::vector<double> cells;
};

/// The values that one of the steered quantities can take.
struct action_column {
    int size() const { return static_cast<int>(values.size()); }

    std::vector<float> values;
    bool absolute = false;
};

/// The steered quantities, in the order in which they make up an action number.
enum action_quantity { source_action, fec_action, arq_action, action_quantities };

/// An action with its entry in each column.
struct policy_action {
    int number = 0;  ///< From 0.
    std::array<int, action_quantities> indices{};
    std::array<double, action_quantities> values{};
};

/// A term of the reward: weight * quantity ^ power.
struct reward_term {
    double weight = 0;
    double power = 1;
};

struct reward_settings {
    reward_term fec;
    reward_term source;
    reward_term lost;
    reward_term loss_ratio;
    double minimum = -1e9;
};

/// With two value tables, one picks the best action and the other says what it is worth.
enum class table_mode { single = 0, other_picks = 1, current_picks = 2 };

struct learning_settings {
    std::optional<action_table> values;  ///< Absent when the file does not allow learning.
    table_mode mode = table_mode::single;
    double gamma = 0.995;

    // When the value table overrides the file's policy.
    double n0 = 0;
    double p0 = 0;
    double p1 = 0;
    double skew = 0;
    double pexplore = 0;

    // By distance class; class 0 is the state itself.
    std::vector<double> alpha{0.5};
    std::vector<double> alpha_diff;
    std::vector<double> alpha_skew;
    std::vector<double> lroots;  ///< Empty when the learning rate falls with the rounds, not the visits.
    std::vector<double> visit_steps;
    std::vector<double> distance;  ///< The bounds between the classes. Empty when neighbours learn nothing.

    // Eligibility traces.
    int max_episode = 1;
    double norm_td = 1;
    double td_lambda = 0.5;
    double td_root = 0;
    double td_skew = 0;
};

struct policy_settings {
    // Entries of `policy` that name no action.
    static constexpr int random_action = -2;
    static constexpr int round_robin = -3;

    std::int64_t action_count() const
    {
        return std::int64_t{actions[source_action].size()} * actions[fec_action].size() *
               actions[arq_action].size();
    }

    state_space states;
    std::array<action_column, action_quantities> actions;
    std::vector<int> policy;  ///< For each state its action, counted from 1.

    bool explores = false;
    float epsilon = 0;
    int rr_or_random = random_action;  ///< What an exploring step does.

    reward_settings reward;
    learning_settings learning;
};

}  // namespace vemo
