#pragma once

#include <string>

#include "core/common/runtime/percentile_window.h"
#include "ts/source/clock_source.h"

namespace vemo {

/// Measures the arrival jitter of a received stream, and gives each packet a send time that takes it out
/// again. Owned by the transport-stream source; every call is made under its send mutex.
class dejitter_clock final : private clock_source::listener {
public:
    static constexpr std::int32_t max_latency_ms = 30'000;
    static constexpr std::int32_t max_jitter_ms = 2000;

    dejitter_clock(std::string id, std::int32_t latency_ms);

    /// Takes the time stamp of a packet that has just arrived. True when that changed the jitter.
    bool put_clock(std::uint32_t timestamp);
    /// When to send the packet with this time stamp, on the local 90 kHz clock.
    std::int64_t get_dejittered_time_to_send(std::uint32_t timestamp) const;
    void reset() { m_clock.reset(); }
    void mark_synchronised() { m_synchronised = true; }

    std::int32_t latency_ms() const { return m_latency_ms; }
    std::int32_t jitter_ms() const { return m_jitter_ms; }

private:
    static constexpr int short_window_samples = 21;
    static constexpr int long_window_samples = 15;

    void on_clock_in_sync() override { mark_synchronised(); }
    bool update_jitter_measurement(std::uint32_t timestamp, clock_source::reading now);

    const std::string m_id;
    const std::int32_t m_latency_ms;
    clock_source m_clock{*this};
    bool m_synchronised = false;

    /// How late the packets of the last second were, and the peaks of the last fifteen seconds, in ticks.
    percentile_window m_short_window{short_window_samples};
    percentile_window m_long_window{long_window_samples};
    std::optional<std::int64_t> m_last_sample_time;
    std::optional<std::int64_t> m_last_peak_time;
    std::int32_t m_jitter_ms = 0;
};

}  // namespace vemo
