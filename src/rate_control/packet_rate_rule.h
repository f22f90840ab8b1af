#pragma once

#include <cstdint>

#include "rate_control/limiter_options.h"
#include "rate_control/limiter_report.h"
#include "rate_control/log_tag.h"

namespace vemo {

/// The built-in rule for uploads: it probes above the receiver's packet rate in growing steps and falls back
/// to that rate when the delay grows. Its results are shared through the limit cache. All rates are in
/// packets/s. A member of the limiter, used under the same lock.
class packet_rate_rule {
public:
    struct sender_state {
        std::uint32_t limit = 0;
        std::uint32_t send_packet_rate = 0;
        bool locked = false;  ///< The rate is held back on purpose, so only bad news is worth caching.
    };

    /// `options` must outlive the rule.
    packet_rate_rule(const limiter_options& options, log_tag tag);

    /// The limit to start with, from the limit cache or the initial bitrate. Call once.
    std::uint32_t start();

    std::uint32_t next_limit(const report_interval& interval, const sender_state& sender);

    /// The limit less a tenth, because reports are missing.
    std::uint32_t decay(std::uint32_t limit);

private:
    static constexpr std::uint64_t min_step = 2;
    static constexpr std::uint64_t unit_factor = 10'000;

    std::uint64_t uncapped_start();
    rate_direction choose(const report_interval& interval);
    std::uint64_t step_down(const report_interval& interval, std::uint64_t limit);
    std::uint64_t step_up(std::uint64_t received, const sender_state& sender);
    std::uint64_t threshold_below(std::uint64_t limit) const;

    const limiter_options& m_options;
    const log_tag m_tag;
    const std::uint64_t m_down_percent;
    const std::uint64_t m_max_step;
    std::uint64_t m_step = min_step;
    std::uint64_t m_new_thresh = 0;            ///< The receive rate to be seen before going up again.
    std::uint64_t m_dropfactor = unit_factor;  ///< Packets sent for each 10000 that arrive.
    int m_hold = 0;                            ///< Reports still to sit out after a down step.
};

}  // namespace vemo
