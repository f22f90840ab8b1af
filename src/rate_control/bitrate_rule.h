#pragma once

#include <cstdint>
#include <optional>

#include "core/common/runtime/percentile_window.h"
#include "rate_control/limiter_options.h"
#include "rate_control/limiter_report.h"
#include "rate_control/log_tag.h"
#include "rate_control/rate_targets.h"

namespace vemo {

/// The built-in rule for live streams: congestion takes the bitrate down by a few percent, calm takes it up
/// in growing steps, and the FEC overhead moves the same way. A member of the limiter, used under the same
/// lock.
class bitrate_rule {
public:
    /// `options` must outlive the rule.
    bitrate_rule(const limiter_options& options, log_tag tag);

    /// Which way the report points. Also asked when a policy sets the rate.
    rate_direction judge(const report_interval& interval);

    /// Moves the targets in the direction that judge gave.
    void apply(rate_direction direction, const report_interval& interval, rate_targets& targets);

    /// Takes a quarter off the targets, because reports are missing.
    void decay(std::int64_t now_ms, rate_targets& targets);

    /// Up steps keep their distance from every decision, whoever took it.
    void note_decision(std::int64_t now_ms) { m_last_decision_ms = now_ms; }

    void add_receive_bitrate(std::uint32_t bitrate);
    void forget_receive_bitrates() { m_receive_bitrates.clear(); }

    /// Applies the receiver's cap; 0 restores the configured maximum.
    void set_max_bitrate(std::uint64_t bitrate);
    std::uint64_t max_bitrate() const { return m_max_bitrate; }
    std::uint64_t floor_bitrate() const { return m_steps.floor_bitrate; }

private:
    struct step_sizes {
        std::uint64_t min_up_step;      ///< Bits/s.
        std::uint64_t floor_bitrate;    ///< Bits/s.
        std::uint64_t up_step_divisor;  ///< An up step reaches at least the maximum divided by this.
    };
    static constexpr step_sizes normal_steps{15'000, 150'000, 20};
    static constexpr step_sizes low_rate_steps{5000, 10'000, 100};

    int down_threshold(const congestion_report& levels) const;
    void step_down(const report_interval& interval, int threshold, rate_targets& targets);
    int drop_percent(const report_interval& interval, int threshold);
    void step_up(const report_interval& interval, rate_targets& targets);
    std::uint64_t up_percent(std::uint64_t bitrate_limit) const;
    std::uint64_t raised_bitrate(const report_interval& interval, std::uint64_t bitrate_limit) const;
    std::uint64_t within_bounds(std::uint64_t bitrate) const;

    const limiter_options& m_options;
    const log_tag m_tag;
    const step_sizes m_steps;
    std::uint64_t m_max_bitrate = 0;
    std::uint32_t m_up_count = 0;
    int m_reports_since_sharp_drop = 0;
    std::optional<std::int64_t> m_last_decision_ms;
    percentile_window m_receive_bitrates{120};
};

}  // namespace vemo
