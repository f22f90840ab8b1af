#pragma once

#include <cstdint>

#include "core/common/runtime/percentile_window.h"
#include "rate_control/limiter_options.h"
#include "rate_control/limiter_report.h"
#include "rate_control/log_tag.h"

namespace vemo {

/// Condenses loss, delay and jitter into one congestion value, against round-trip baselines that it keeps.
/// A member of the limiter, used under the same lock.
class congestion_meter {
public:
    /// `options` must outlive the meter.
    congestion_meter(const limiter_options& options, log_tag tag);

    void add_rtt_sample(int rtt_ms);

    /// Brings the baselines and the smoothed jitter ratio up to date with a report.
    void track(report_interval& interval);

    /// Fills in the interval's congestion, loss, long-term delay and delay mark. Call after track.
    void measure(report_interval& interval);

    /// After this, the next measurement may be lower than the last one. A report that arrived out of order
    /// is measured without it, so that old news cannot hide congestion.
    void forget_last_congestion() { m_last_congestion = 0; }

    /// The round trip with its jitter, as a multiple of the long-term baseline.
    float normalized_rtt(const limiter_report& report);

    int baseline_rtt_long_ms() const { return m_long_term.rtt_ms; }

    /// Forgets the baselines.
    void reset();

private:
    static constexpr int initial_baseline_ms = 1000;

    /// The round trip of an empty path: the second smallest of the recent samples, as the smallest may be
    /// luck.
    struct baseline {
        explicit baseline(int reports) : length(reports), samples(reports) {}
        /// True when the value changed.
        bool refresh();
        void reset();

        int length;
        percentile_window samples;
        int rtt_ms = initial_baseline_ms;
    };

    void measure_loss(report_interval& interval) const;
    void measure_delay(report_interval& interval) const;
    bool is_delayed(const report_interval& interval) const;

    const limiter_options& m_options;
    const log_tag m_tag;
    baseline m_short_term{30};
    baseline m_long_term{500};
    int m_jr = 0;
    std::uint8_t m_last_congestion = 0;
};

}  // namespace vemo
