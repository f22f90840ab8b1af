/*
 * Turns the packets of one path into the figures of its reports. count() and observe() gather
 * running totals, observe() hands each new highest packet to measure_delay(), and take_report()
 * sets the totals against those of the previous report to get rates. Losses are the span of
 * sequence numbers less the packets observed, so a copy passed to observe() would hide a loss.
 */
#include "support/rig/flow_meter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vemo::rig {

namespace {

constexpr double ticks_per_ms = 90;
constexpr std::uint32_t timestamp_mask = 0x7fffffff;

// The stamps have 31 bits: the shift drops the top bit and makes bit 30 the sign, and the halving
// restores the scale. From 0x7ffffffe to 5 the result is 7, across the wrap.
std::int32_t timestamp_difference(std::uint32_t later, std::uint32_t earlier)
{
    return static_cast<std::int32_t>((later - earlier) << 1) / 2;
}

}  // namespace

void flow_meter::count(int type, std::size_t size)
{
    ++(is_fec(type) ? m_counts.fec : is_resend(type) ? m_counts.resends : m_counts.media);
    m_counts.wire_bytes += size;
}

void flow_meter::observe(std::int64_t sequence, std::uint32_t timestamp, time_point now)
{
    ++m_observed;
    if (!m_first) m_first = sequence;
    if (m_highest && sequence <= *m_highest) {
        ++m_reordered;
        return;
    }
    // Must run before the fields below are overwritten, as it needs the previous packet's stamp
    // and arrival.
    if (m_highest) measure_delay(timestamp, now);
    m_highest = sequence;
    m_timestamp = timestamp;
    m_arrival = now;
}

void flow_meter::measure_delay(std::uint32_t timestamp, time_point now)
{
    const std::int64_t arrival_step = to_90khz(now - m_start) - to_90khz(m_arrival - m_start);
    const std::int64_t change = arrival_step - timestamp_difference(timestamp, m_timestamp);
    m_delay += change;
    m_least_delay = std::min(m_least_delay.value_or(m_delay), m_delay);
    m_jitter += (static_cast<double>(std::abs(change)) - m_jitter) / 16;  // The estimator of RFC 3550.
    m_peak_jitter = std::max(m_peak_jitter, m_jitter);
}

report flow_meter::take_report(time_point now, std::uint64_t known_dropped)
{
    const double seconds = std::max(std::chrono::duration<double>(now - m_reported_at).count(), 1e-3);
    const auto per_second = [&](auto amount) { return std::llround(static_cast<double>(amount) / seconds); };
    // A late packet would lower the count again, and senders expect it only to grow.
    if (m_highest) m_dropped = std::max(m_dropped, *m_highest + 1 - *m_first - m_observed);
    // First 100, highest 109 and 8 observed give 2 dropped; the caller's figure can only raise
    // that.
    m_dropped = std::max(m_dropped, static_cast<std::int64_t>(known_dropped));

    report figures;
    figures.received = m_counts.packets();
    figures.resends = m_counts.resends;
    figures.fec_packets = m_counts.fec;
    figures.reordered = m_reordered;
    figures.dropped = m_dropped;
    figures.bitrate = per_second((m_counts.wire_bytes - m_reported.wire_bytes) * 8);
    figures.packet_rate = per_second(m_counts.packets() - m_reported.packets());
    figures.jitter_ms = std::lround(m_peak_jitter / ticks_per_ms);
    figures.average_jitter_ms = std::lround(m_jitter / ticks_per_ms);
    if (m_least_delay && m_reported_least_delay) {
        const double growth_ms = static_cast<double>(*m_least_delay - *m_reported_least_delay) / ticks_per_ms;
        // A least delay that grew by 180 ticks in 2 s gives 2 ms / 2 s = 1. The clamp keeps the
        // value within 16 bits.
        figures.jitter_ratio = static_cast<std::int16_t>(std::clamp(per_second(growth_ms), -1000LL, 1000LL));
    }
    figures.receive_time = to_90khz(now - m_start) + 1;
    figures.flow = m_flow;
    // The time that the stamp waited here is added, so that the sender measures the network alone.
    if (m_timestamp != 0) figures.echoed_time = (m_timestamp + to_90khz(now - m_arrival)) & timestamp_mask;

    m_reported_at = now;
    m_reported = m_counts;
    // The next interval starts without a least delay, so a ratio needs measurements in two
    // intervals running.
    m_reported_least_delay = std::exchange(m_least_delay, std::nullopt);
    m_peak_jitter = 0;
    return figures;
}

}  // namespace vemo::rig
