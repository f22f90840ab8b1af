/*
 * Tracks the largest sample over a sliding window of groups, so the earliest arrivals set the
 * offset and a delayed buffer does not lower it while they are remembered.
 */
#include "ts/source/pcr_continuity.h"

namespace vemo {

bool pcr_continuity::update_sync(std::int64_t sample)
{
    constexpr int samples_per_group = 10;

    // A new group starts from its own first sample.
    m_group_maximum = m_group_samples == 0 ? sample : std::max(m_group_maximum, sample);
    if (m_groups.is_empty()) m_groups.push(sample);
    if (++m_group_samples == samples_per_group) {
        m_groups.push(m_group_maximum);
        m_group_samples = 0;
    }

    const std::int64_t candidate = std::max(m_groups.max(), m_group_maximum);
    if (m_offset == candidate) return false;
    m_offset = candidate;
    return true;
}

void pcr_continuity::forget_samples()
{
    m_groups.clear();
    m_group_samples = 0;
}

}  // namespace vemo
