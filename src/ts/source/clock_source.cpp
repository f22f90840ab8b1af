#include "ts/source/clock_source.h"

#include <cstdlib>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr std::uint32_t time_mask = 0x7FFF'FFFF;
constexpr int fraction_bits = 24;
constexpr std::int64_t update_interval_ticks = 4500;
/// Two updates that are less than a millisecond apart mean that the offset has settled.
constexpr std::int64_t settled_within_ticks = 89;
/// Once settled, the offset moves this fraction of the way to its target in each update.
constexpr std::int64_t smoothing_steps = 32;

}  // namespace

clock_source::clock_source(listener& owner) : m_listener(owner)
{
    VEMO_LOG(debug, general) << "clock_source::clock_source - this=" << this;
}

clock_source::~clock_source()
{
    VEMO_LOG(debug, general) << "clock_source::~clock_source - this=" << this;
}

clock_source::reading clock_source::put(std::uint32_t timestamp)
{
    const std::int64_t local = now_90khz();
    const std::int32_t sample = difference_31(timestamp, static_cast<std::uint32_t>(local));
    m_max_offset = std::max(m_max_offset.value_or(sample), sample);

    const std::int64_t interval = local - m_last_update.value_or(local);
    if (m_last_update && interval >= 0 && interval <= update_interval_ticks) return at(local);

    if (interval < 0) {
        VEMO_LOG(warning, general) << "clock_source::put - clock jumping back. update_interval=" << interval
                                   << " maxoffset=" << *m_max_offset << " this=" << this << " now=" << local
                                   << " last_update=" << *m_last_update;
    } else {
        VEMO_LOG(debug, general) << "clock_source::put - update_interval=" << interval
                                 << " maxoffset=" << *m_max_offset << " this=" << this;
    }
    update_clock_offset(*m_max_offset);
    m_max_offset.reset();
    m_last_update = local;
    return at(local);
}

void clock_source::update_clock_offset(std::int32_t sample)
{
    const std::int64_t old_offset64 = m_offset64;
    m_intervals.push(sample);
    const std::int64_t target = m_intervals.max();

    if (m_in_sync) {
        m_offset64 = ((target << fraction_bits) + m_offset64 * (smoothing_steps - 1)) / smoothing_steps;
    } else {
        m_offset64 = target << fraction_bits;
        m_in_sync = std::abs(target - (old_offset64 >> fraction_bits)) <= settled_within_ticks;
        if (m_in_sync) m_listener.on_clock_in_sync();
    }
    VEMO_LOG(debug, general) << "clock_source::update_clock_offset prev64=" << old_offset64
                             << " new64=" << m_offset64 << " diff64=" << old_offset64 - m_offset64
                             << " new=" << (m_offset64 >> fraction_bits) << " target=" << target
                             << " this=" << this;
}

clock_source::reading clock_source::now() const
{
    return at(now_90khz());
}

clock_source::reading clock_source::at(std::int64_t local_time) const
{
    return {.stream_time = static_cast<std::uint32_t>(local_time + (m_offset64 >> fraction_bits)) & time_mask,
            .local_time = local_time};
}

void clock_source::reset()
{
    VEMO_LOG(debug, general) << "clock_source::reset this=" << this;
    m_intervals.clear();
    m_max_offset.reset();
    m_last_update.reset();
    m_offset64 = 0;
    m_in_sync = false;
}

}  // namespace vemo
