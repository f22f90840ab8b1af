/*
 * Turns two receiver reports into the changes between them, which the rate rules work on.
 */
#include "rate_control/limiter_report.h"

namespace vemo {

report_deltas report_deltas::between(const receiver_report& earlier, const receiver_report& later)
{
    // The reports carry running totals, so only their differences tell what happened lately: recv
    // going from 1000 to 1250 gives 250 packets, and the same two reports swapped give -250.
    return {
        .packets = static_cast<int>(later.network.recv - earlier.network.recv),
        .net_dropped = static_cast<int>(later.network.dropped - earlier.network.dropped),
        .lost = static_cast<int>(later.arq.lost - earlier.arq.lost),
        .requests = static_cast<int>(later.arq.requests - earlier.arq.requests),
        .arq_packets = static_cast<int>(later.arq.arq_packets - earlier.arq.arq_packets),
        .arq_recovered = static_cast<int>(later.arq.arq_recovered - earlier.arq.arq_recovered),
        .fec_packets = static_cast<int>(later.fec.fec_packets - earlier.fec.fec_packets),
        .fec_recovered = static_cast<int>(later.fec.fec_recovered - earlier.fec.fec_recovered),
        .time_90khz = static_cast<std::int64_t>(later.network.receive_time - earlier.network.receive_time),
    };
}

}  // namespace vemo
