// The limiter's per-datagram path: admission and counting.

#include <algorithm>
#include <utility>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"

namespace vemo {

// Tries the answers that need no clock first, and only then asks the policy or a freshly computed
// budget. A granted packet is counted here exactly once, so the caller uses count_sent just for a
// refused packet that it sends anyway.
limiter::admission limiter::can_send(const packet& datagram, int weight)
{
    // The budget only grows, so the clock need not be read while the last computed one lasts. A live stream
    // whose encoder does not follow the limit would only be damaged by refusals.
    const bool unenforced = m_options.live && !m_options.encoder_driven;
    // The exchange stands first, so the call that finds the grant uses it up, even with a policy
    // attached or the budget spent. With a policy the cached budget is skipped, because congestion
    // and resend gaps then decide, not bytes.
    if (std::exchange(m_grant_next, false) || (!m_policy && (unenforced || fits_budget(datagram, weight)))) {
        count_sent(datagram);
        return admission::granted;
    }

    const std::int64_t now = now_us();
    // A clock that steps back would give a negative time, which refresh_budget casts to unsigned
    // and would turn into a huge budget; hence the floor of 0.
    const std::int64_t elapsed_ms = std::max<std::int64_t>(0, now / 1000 - m_window.start_ms);
    refresh_budget(elapsed_ms);
    const admission verdict =
        m_policy ? admit_by_policy(datagram, now) : admit_by_budget(datagram, weight, elapsed_ms);
    if (verdict != admission::granted) return verdict;

    count_sent(datagram);
    VEMO_LOG(debug, general) << "limiter::can_send ok - no limit_update_time. sent=" << m_window.sent
                             << " bytes=" << m_window.bytes_sent << " allowed=" << m_window.bytes_allowed
                             << "  bitrate_limit=" << m_targets.bitrate_limit << " weight=" << weight
                             << " bytes=" << datagram.bytes << m_tag;
    return admission::granted;
}

void limiter::count_sent(const packet& datagram)
{
    count(datagram, 1);
}

// Needs the same size and flags as the count it reverses. If a new window has begun in between,
// the counters can fall below zero, which measure_send_rate treats as 0.
void limiter::uncount_sent(const packet& datagram)
{
    count(datagram, -1);
}

void limiter::count(const packet& datagram, int packets)
{
    m_window.sent += packets;
    m_window.bytes_sent += std::int64_t{packets} * datagram.bytes;
    if (datagram.arq) m_window.sent_arq += packets;
    if (datagram.fec) m_window.sent_fec += packets;
}

void limiter::count_blocked(const packet& datagram)
{
    if (datagram.arq) ++m_window.arq_blocked;
    if (datagram.fec) ++m_window.fec_blocked;
}

// An upload compares packet counts and ignores the weight. For a live stream with 9000 of 10,000
// bytes used, a 1200-byte packet of weight 1 fits and may overshoot the budget, while weight 2
// needs 10,200 and is refused.
bool limiter::fits_budget(const packet& datagram, int weight) const
{
    if (!m_options.live) return m_window.sent < m_window.allowed;
    return m_window.bytes_sent + (std::int64_t{weight} - 1) * datagram.bytes <= m_window.bytes_allowed;
}

void limiter::refresh_budget(std::int64_t elapsed_ms)
{
    // The share holds the rate factor times milliseconds, so this divisor takes out both scales at
    // once, and adding half of it rounds to nearest. A limit of 1000 packets/s allows 250 packets
    // after 250 ms at full_rate, and 125 at half of it.
    constexpr std::uint64_t full_second = std::uint64_t{full_rate} * 1000;
    const std::uint64_t share = m_rate_times_10000 * static_cast<std::uint64_t>(elapsed_ms);
    const auto budget = [share](std::uint64_t per_second) {
        return static_cast<std::int64_t>((per_second * share + full_second / 2) / full_second);
    };
    m_window.allowed = budget(m_limit);
    m_window.bytes_allowed = budget(m_targets.bitrate_limit / 8);
}

limiter::admission limiter::admit_by_budget(const packet& datagram, int weight, std::int64_t elapsed_ms)
{
    if (fits_budget(datagram, weight)) return admission::granted;

    count_blocked(datagram);
    if (m_options.live) {
        VEMO_LOG(info, data_path) << "limiter::can_send blocked - sent=" << m_window.sent
                                  << " bytes=" << m_window.bytes_sent << " allowed=" << m_window.bytes_allowed
                                  << "  bitrate_limit=" << m_targets.bitrate_limit << " weight=" << weight
                                  << describe_refusal(datagram) << m_tag;
    } else {
        VEMO_LOG(info, data_path) << "limiter::can_send blocked - (m_current_sent >= m_current_allowed) sent="
                                  << m_window.sent << " m_current_bytes_sent=" << m_window.bytes_sent
                                  << " allowed=" << m_window.allowed
                                  << " m_current_bytes_allowed=" << m_window.bytes_allowed
                                  << " m_limit=" << m_limit << " m_rate_times_10000=" << m_rate_times_10000
                                  << " delta time=" << elapsed_ms << describe_refusal(datagram) << m_tag;
    }
    return admission::refused;
}

limiter::admission limiter::admit_by_policy(const packet& datagram, std::int64_t now_us)
{
    // Until the policy sets an ARQ rate, congestion alone decides, and it stops media as well as
    // repair packets. The answer is refused, not paced, so the sink may still overrule it.
    if (m_targets.arq_rate == rate_targets::arq_rate_unset) {
        if (!m_congested) return admission::granted;
        count_blocked(datagram);
        VEMO_LOG(info, data_path) << "limiter::can_send congested - bitrate_limit=" << m_targets.bitrate_limit
                                  << describe_refusal(datagram) << m_tag;
        return admission::refused;
    }

    // Only resends are tested against the pacer, yet the grant of any other packet is noted there
    // too.
    const auto refusal = datagram.arq ? m_arq_pacer.test_resend(now_us, m_targets.arq_rate) : std::nullopt;
    if (!refusal) {
        m_arq_pacer.note_grant(now_us);
        return admission::granted;
    }
    ++m_window.arq_blocked;
    VEMO_LOG(info, data_path) << "limiter::can_send not allowed - ms=" << refusal->gap * 1000
                              << " min_ms=" << refusal->min_gap * 1000
                              << " avg_ms=" << refusal->average_gap * 1000
                              << " arq_rate=" << m_targets.arq_rate << " arq_blocked=" << m_window.arq_blocked
                              << " id = " << m_options.id << " this = " << this;
    return admission::paced;
}

// Called after the blocked counters have gone up, so the numbers include the packet being refused.
std::string limiter::describe_refusal(const packet& datagram) const
{
    using std::to_string;
    return " bytes=" + to_string(datagram.bytes) + " arq_blocked=" + to_string(m_window.arq_blocked) +
           " fec_blocked=" + to_string(m_window.fec_blocked) + " fec=" + to_string(datagram.fec) +
           " arq=" + to_string(datagram.arq);
}

}  // namespace vemo
