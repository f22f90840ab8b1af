/*
 * Smooths the gaps between resend requests and the last granted packet, and lets a resend go once
 * that average reaches the minimum gap for the ARQ rate.
 */
#include "rate_control/arq_pacer.h"

#include "rate_control/rate_targets.h"

namespace vemo {
namespace {

// A first-order low-pass filter over the last two gaps; the three weights add up to 1.
constexpr double average_weight = 0.9390625058175;
constexpr double gap_weight = 0.03046874709125;

constexpr double never_seconds = 10;

}  // namespace

std::optional<arq_pacer::refusal> arq_pacer::test_resend(std::int64_t now_us, int arq_rate)
{
    if (!m_last_grant_us || arq_rate >= rate_targets::arq_rate_full) return std::nullopt;

    const double gap = static_cast<double>(now_us - *m_last_grant_us) / 1e6;
    const bool first_sample = !m_previous_gap;
    if (!first_sample) m_average_gap = average_weight * m_average_gap + gap_weight * (gap + *m_previous_gap);
    m_previous_gap = gap;

    // Rate 0 must leave here, as it would be a divisor below. With 1000 packets/s and rate 10,
    // min_gap is 0.01 s.
    if (arq_rate == 0) return refusal{gap, never_seconds, m_average_gap};
    const double min_gap = 100 / (static_cast<double>(m_max_packet_rate) * arq_rate);
    if (first_sample || m_average_gap >= min_gap) return std::nullopt;
    return refusal{gap, min_gap, m_average_gap};
}

}  // namespace vemo
