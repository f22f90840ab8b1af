#pragma once

#include "core/common/runtime/windowed_max.h"

#include <cstdint>

namespace vemo {

/// Measures the round trip from the media timestamp that the receiver echoes. Timestamps need not follow the
/// clock, so the meter notes when the last one left and extrapolates the stream's present position from that.
///
/// A member of the network sink; every call is made under the sink mutex.
class rtt_meter {
public:
    static constexpr int min_rtt_ms = 5;
    static constexpr int max_rtt_ms = 2000;

    struct reading {
        bool sampled = false;          ///< The echo gave a new sample.
        int current_ms = min_rtt_ms;   ///< That sample, or else `smallest_ms`.
        int smallest_ms = min_rtt_ms;  ///< Of the last three samples.

        // For the log.
        std::int64_t elapsed_90khz = 0;
        std::uint32_t position = 0;
        std::uint32_t last_timestamp = 0;
    };

    /// Notes a data packet that left at `time_90khz`.
    void on_sent(std::uint32_t timestamp, std::int64_t time_90khz);

    /// The timestamps are about to jump: the next packet continues from where the last one was.
    void rebase() { m_ts_rebase = m_last_ts; }

    /// `echoed` is the report's time; 0 stands for none.
    reading measure(std::uint32_t echoed);

    /// The smallest of the last three samples; 0 before the first.
    int smallest_ms() const { return -m_rtt_window.max(); }

private:
    static constexpr int window_samples = 3;

    std::uint32_t m_ts_offset = 0;
    std::uint32_t m_ts_rebase = 0;
    std::uint32_t m_last_ts = 0;
    std::int64_t m_last_ts_time = 0;
    windowed_max<int> m_rtt_window{window_samples};  ///< Holds the samples negated, to find the smallest.
};

}  // namespace vemo
