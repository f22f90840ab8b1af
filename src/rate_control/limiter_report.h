#pragma once

#include <cstdint>

#include "core/common/protocol/receiver_report.h"
#include "core/common/protocol/send_statistics.h"

namespace vemo {

/// One receiver report, with what the sink measured on its own side.
struct limiter_report {
    std::uint32_t flow = 0;  ///< The flow id that the receiver echoes; above 7 when it has none.
    receiver_report received{};
    int resent = 0;                ///< Resends since the previous report.
    std::uint64_t total_sent = 0;  ///< For the log only.
    int rtt_ms = 0;
    std::uint16_t latency_ms = 0;
    bool force = false;  ///< Accept the report whatever its flow id.
};

/// What happened at the receiver between two reports. Negative when the reports came out of order.
struct report_deltas {
    static report_deltas between(const receiver_report& earlier, const receiver_report& later);

    /// The packets received that were neither FEC nor resent.
    std::int64_t source_packets() const { return std::int64_t{packets} - fec_packets - arq_packets; }

    int packets = 0;
    int net_dropped = 0;
    int lost = 0;
    int requests = 0;
    int arq_packets = 0;
    int arq_recovered = 0;
    int fec_packets = 0;
    int fec_recovered = 0;
    std::int64_t time_90khz = 0;
};

/// Everything that is known about the time since the previous report: the input of the rate rules.
struct report_interval {
    /// Packets that the network dropped or that had to be sent again.
    std::int64_t drops() const { return std::int64_t{delta.net_dropped} + report.resent; }

    limiter_report report{};
    report_deltas delta{};
    std::int64_t now_ms = 0;
    std::uint64_t send_bitrate = 0;
    bool stalled = false;  ///< Plenty was sent and nothing arrived.

    congestion_report levels{};
    int loss_times_1000 = 0;  ///< In thousandths of a percent.
    int rtt_cong_long = 0;    ///< The delay above the long-term baseline, from 0 to 100.
    int jitter_ratio = 0;     ///< Smoothed over the reports.
    bool delayed = false;     ///< The delay is very long or growing.
};

/// Which way a rule moves the limit. The values appear in the log.
enum class rate_direction { down = -1, hold = 0, up = 1 };

}  // namespace vemo
