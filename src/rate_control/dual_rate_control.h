#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rate_control/policy_learner.h"
#include "rate_control/policy_settings.h"
#include "rate_control/rate_targets.h"

namespace vemo {

/// What a policy may do for one stream. A parked policy is reused only while these stay the same.
struct rate_policy_options {
    std::uint64_t min_bitrate = 0;  ///< Bits/s.
    std::uint64_t max_bitrate = 0;  ///< Bits/s.
    int max_overhead = 0;           ///< FEC, in percent.
    bool learn = false;

    bool operator==(const rate_policy_options&) const = default;
};

/// A receiver report as a policy sees it.
struct policy_inputs {
    int congestion = 0;        ///< Percent.
    int loss_times_1000 = 0;   ///< Thousandths of a percent.
    int latency_over_rtt = 0;  ///< How many resends fit into the latency.
    float norm_rtt = 0;        ///< The round trip as a multiple of its baseline.
    int jitter_ratio = 0;
    std::uint32_t receive_bitrate = 0;
    interval_outcome outcome{};
};

/// A rate policy: a table, read from a file, that turns each receiver report into a new bitrate, FEC overhead
/// and ARQ rate, and that can learn from the results. docs/rate-policy.md describes the file.
/// Owned by one limiter at a time, or by the policy cache in between. It has no lock of its own.
class dual_rate_control {
public:
    dual_rate_control(std::string id, const rate_policy_options& options);

    /// Reads the policy file. Problems are logged; a policy that failed to load never acts.
    bool init(const std::string& path);
    /// The same for a file's text.
    bool init_from_text(std::string_view text);
    /// Instead of init: starts from the other's file and from what it has learned, with this one's options.
    void assign(const dual_rate_control& other);

    /// Moves the targets, and returns a description of the decision for the log.
    std::string get_action(const policy_inputs& inputs, rate_targets& targets);

    bool is_loaded() const { return m_settings != nullptr; }
    const rate_policy_options& options() const { return m_options; }

private:
    bool adopt(std::optional<policy_settings> settings);
    bool is_learning() const { return m_options.learn && m_learner; }

    state_space::inputs state_vector(const policy_inputs& inputs, const rate_targets& targets) const;
    policy_action choose_action(int state);
    int next_round_robin(int state);
    policy_action action_from_index(int number, bool explore) const;
    void try_neighboring_action(policy_action& action) const;

    int next_overhead(const policy_action& action, int overhead) const;
    std::uint64_t next_bitrate(const policy_action& action, const policy_inputs& inputs,
                               const rate_targets& targets) const;
    int next_arq_rate(const policy_action& action, int arq_rate) const;

    const std::string m_id;
    const rate_policy_options m_options;
    std::shared_ptr<const policy_settings> m_settings;  ///< Shared with the copies of this policy.
    std::optional<policy_learner> m_learner;            ///< Present when the file has a usable value table.
    std::vector<int> m_round_robin;                     ///< For each state, the action whose turn it is.
    std::optional<float> m_previous_norm_rtt;
    std::uint64_t m_round = 0;
};

}  // namespace vemo
