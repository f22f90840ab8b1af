// Measures one path for the receiver's reports: counts, rates, loss, jitter, and what to echo.
// Owned by a session; used under the receiver's mutex.
#pragma once

#include "support/rig/recording.h"

namespace vemo::rig {

class flow_meter {
public:
    flow_meter(traffic_counts& counts, time_point now) : m_counts(counts), m_start(now), m_reported_at(now) {}

    /// Counts a datagram of `size` bytes that carried a packet of this type.
    void count(int type, std::size_t size);
    /// Notes a packet that is not a copy of an earlier one: its place in the sequence and its time stamp.
    void observe(std::int64_t sequence, std::uint32_t timestamp, time_point now);
    void set_flow(int flow) { m_flow = static_cast<std::uint8_t>(flow); }
    /// Names the first packet, so that losses before the first arrival count.
    void start_at(std::int64_t sequence) { m_first = sequence; }

    std::optional<std::int64_t> highest() const { return m_highest; }
    /// The path's figures; the rates and the jitter cover the time since the last call. A session that
    /// repairs the stream passes the packets that it knows did not come as first transmissions.
    report take_report(time_point now, std::uint64_t known_dropped = 0);

private:
    void measure_delay(std::uint32_t timestamp, time_point now);

    traffic_counts& m_counts;
    time_point m_start;
    time_point m_reported_at;
    traffic_counts m_reported;
    std::uint8_t m_flow = 0;

    std::optional<std::int64_t> m_first;
    std::optional<std::int64_t> m_highest;
    std::int64_t m_observed = 0;
    std::int64_t m_dropped = 0;
    std::uint64_t m_reordered = 0;

    // Delays are in 90 kHz ticks and relative to the first packet's.
    std::uint32_t m_timestamp = 0;
    time_point m_arrival;
    std::int64_t m_delay = 0;
    std::optional<std::int64_t> m_least_delay;
    std::optional<std::int64_t> m_reported_least_delay;
    double m_jitter = 0;
    double m_peak_jitter = 0;
};

}  // namespace vemo::rig
