/*
 * Turns the arrival of time-stamped packets into a jitter figure and into send times. put_clock
 * feeds each time stamp to the clock source, but takes a jitter sample only when more than 50 ms
 * have passed since the last; peaks of the short window then feed the long one.
 * get_dejittered_time_to_send reads the same clock without advancing it.
 */
#include "ts/source/dejitter_clock.h"

#include <algorithm>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr std::int32_t ticks_per_ms = 90;
constexpr std::int64_t sample_interval_ticks = 50 * ticks_per_ms;
constexpr std::int64_t peak_interval_ticks = 1000 * ticks_per_ms;
constexpr std::int64_t send_margin_ticks = 2 * ticks_per_ms;

}  // namespace

dejitter_clock::dejitter_clock(std::string id, std::int32_t latency_ms)
    : m_id(std::move(id)), m_latency_ms(std::clamp(latency_ms, 0, max_latency_ms))
{}

bool dejitter_clock::put_clock(std::uint32_t timestamp)
{
    const clock_source::reading now = m_clock.put(timestamp);
    if (m_last_sample_time && now.local_time - *m_last_sample_time <= sample_interval_ticks) return false;
    // Moves on even before synchronisation, when the sample itself is not used.
    m_last_sample_time = now.local_time;
    return m_synchronised && update_jitter_measurement(timestamp, now);
}

bool dejitter_clock::update_jitter_measurement(std::uint32_t timestamp, clock_source::reading now)
{
    // The largest samples of each window are passed over, so that one stray packet is not taken for jitter.
    m_short_window.add(difference_31(now.stream_time, timestamp));
    const int short_peak = m_short_window.value_at_rank(1);
    // The first sample enters the long window at once, later ones a second or more apart, so its
    // fifteen entries span about fifteen seconds.
    if (!m_last_peak_time || now.local_time - *m_last_peak_time >= peak_interval_ticks) {
        m_long_window.add(short_peak);
        m_last_peak_time = now.local_time;
    }
    const int long_peak = m_long_window.value_at_rank(2);

    // Taking the larger peak lets a rise show at once, while a fall waits until the old peaks have
    // left the long window. 4,100 ticks give 45 ms; negative values give 0.
    const std::int32_t jitter_ms =
        std::clamp(std::max(long_peak, short_peak) / ticks_per_ms, 0, max_jitter_ms);
    if (jitter_ms == m_jitter_ms) return false;
    VEMO_LOG(debug, general) << "ts_udp_source_2::update_jitter_measurement - new jitter; old=" << m_jitter_ms
                             << " new=" << jitter_ms << " maxlong=" << long_peak / ticks_per_ms
                             << " ts=" << timestamp << " id=" << m_id;
    m_jitter_ms = jitter_ms;
    return true;
}

std::int64_t dejitter_clock::get_dejittered_time_to_send(std::uint32_t timestamp) const
{
    const clock_source::reading now = m_clock.now();
    const std::int64_t after_latency = now.local_time + m_latency_ms * ticks_per_ms;
    // Without a settled offset the lateness would mean nothing, so the packet just waits the full
    // latency.
    if (!m_clock.in_sync()) {
        VEMO_LOG(debug, general) << "ts_udp_source_2::get_dejittered_time_to_send clock not in sync - ts="
                                 << timestamp << " id=" << m_id;
        return after_latency;
    }

    // Positive when the packet came later than the earliest ones. With 500 ms of latency and a
    // lateness of 2,700 ticks, it goes out 45,000 - 2,700 + 180 = 42,480 ticks from now, or 472
    // ms.
    const std::int32_t lateness = difference_31(now.stream_time, timestamp);
    VEMO_LOG(debug, general) << "ts_udp_source_2::get_dejittered_time_to_send - ts=" << timestamp
                             << " diff=" << lateness << " streamtime=" << now.stream_time << " id=" << m_id;
    // A time before the clock's start would read as the far future once it is unsigned.
    return std::max(after_latency - lateness + send_margin_ticks, std::int64_t{0});
}

}  // namespace vemo
