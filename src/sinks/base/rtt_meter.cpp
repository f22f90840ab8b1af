#include "sinks/base/rtt_meter.h"

#include "core/common/runtime/clock.h"

namespace vemo {

namespace {
constexpr std::uint32_t timestamp_mask = 0x7FFF'FFFF;
constexpr std::uint32_t ticks_per_ms = 90;
}  // namespace

void rtt_meter::on_sent(std::uint32_t timestamp, std::int64_t time_90khz)
{
    timestamp &= timestamp_mask;
    if (m_ts_rebase != 0) m_ts_offset = std::exchange(m_ts_rebase, 0) - timestamp;
    m_last_ts = timestamp + m_ts_offset;
    m_last_ts_time = time_90khz;
}

rtt_meter::reading rtt_meter::measure(std::uint32_t echoed)
{
    reading result{.elapsed_90khz = now_90khz() - m_last_ts_time, .last_timestamp = m_last_ts};
    result.position = (m_last_ts + static_cast<std::uint32_t>(result.elapsed_90khz)) & timestamp_mask;
    result.sampled = m_last_ts != 0 && echoed != 0 && echoed < result.position;
    if (result.sampled) {
        const auto sample_ms = static_cast<int>((result.position - echoed) / ticks_per_ms);
        result.current_ms = std::clamp(sample_ms, min_rtt_ms, max_rtt_ms);
        m_rtt_window.push(-result.current_ms);
    }
    if (!m_rtt_window.is_empty()) result.smallest_ms = smallest_ms();
    if (!result.sampled) result.current_ms = result.smallest_ms;
    return result;
}

}  // namespace vemo
