#pragma once

#include "core/common/protocol/receiver_report.h"

#include <chrono>
#include <optional>

namespace vemo {

/// Keeps the receiver's last report, and draws the conclusions that need two in a row: the loss, and whether
/// the stream has stalled or runs above its announced rate.
///
/// A member of the network sink; every call is made under the sink mutex.
class report_tracker {
public:
    /// What the sender did between the last report and this one.
    struct interval {
        std::int64_t now_ms = 0;
        std::int64_t length_ms = 0;
        std::int32_t packets = -1;  ///< Of every kind; -1 when nothing counts them.
        std::int32_t fec_packets = 0;
        std::uint32_t packet_rate = 0;
        std::uint32_t max_packet_rate = 0;
    };

    struct conditions {
        bool stalled = false;    ///< Nothing was sent or received for five seconds.
        bool over_rate = false;  ///< Five reports in a row saw more than the maximum packet rate.
        bool losing = false;     ///< The receiver gave packets up.
    };

    /// Leaves the round trip at 0, for `set_rtt` to fill.
    conditions take(const receiver_report& report, const interval& sent);
    void set_rtt(std::uint32_t rtt_ms) { m_statistics.rtt_ms = rtt_ms; }

    /// The session is over: the counters stay, but nothing flows any more.
    void clear_rates();

    const receiver_statistics& statistics() const { return m_statistics; }

private:
    std::uint32_t loss_times_1000(const receiver_report& report) const;

    receiver_statistics m_statistics;
    std::optional<std::int64_t> m_last_good_time;  ///< Of the last report that showed traffic.
    std::uint32_t m_over_rate_count = 0;
};

}  // namespace vemo
