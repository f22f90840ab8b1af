/*
 * Steers a limit in packets/s by the rate that arrives at the receiver. The step size, a threshold
 * and a hold counter carry over between reports: a raise sets the threshold that the received rate
 * must reach before the next raise, and a lowering holds the limit for two reports. Results go to
 * a cache keyed by destination, from which a later upload can take its first limit and step.
 */
#include "rate_control/packet_rate_rule.h"

#include <algorithm>

#include "core/common/runtime/logger.h"
#include "rate_control/limit_cache.h"

namespace vemo {
namespace {

constexpr std::uint64_t bits_per_full_datagram = 1462 * 8;
constexpr int reports_held_after_down = 2;

std::uint64_t one_percent(std::uint64_t rate)
{
    return (rate + 50) / 100;
}

}  // namespace

// A sensitivity of 10 gives 6 percent, and the cap of 100 keeps the subtraction in threshold_below
// from going under zero. An upload with a maximum of 33,000 packets/s may step by up to 1000.
packet_rate_rule::packet_rate_rule(const limiter_options& options, log_tag tag)
    : m_options(options),
      m_tag(tag),
      m_down_percent(std::min(options.sensitivity / 10 + 5, 100u)),
      m_max_step(options.live ? 30 : std::clamp(options.max_packet_rate / 33, 500u, 8800u))
{}

std::uint32_t packet_rate_rule::start()
{
    // The maximum applies to a cached limit too, as that may come from a limiter with other
    // options. The threshold then delays the first raise until three quarters of the limit arrive.
    const std::uint64_t limit = std::min<std::uint64_t>(uncapped_start(), m_options.max_packet_rate);
    m_new_thresh = limit * 3 / 4;
    return static_cast<std::uint32_t>(limit);
}

std::uint64_t packet_rate_rule::uncapped_start()
{
    // An initial 11,696,000 bits/s gives 1000 packets/s.
    const std::uint64_t limit = m_options.initial_bitrate / bits_per_full_datagram;
    if (m_options.live) return limit;
    if (!m_options.use_cache) {
        VEMO_LOG(info, general) << "limiter::limiter - cache disabled; limit=" << limit << m_tag;
        return limit;
    }
    const auto cached = limit_cache::instance().find(m_options.destination);
    if (!cached) {
        VEMO_LOG(info, general) << "limiter::limiter - not in cache; limit=" << limit << m_tag;
        return limit;
    }
    VEMO_LOG(info, general) << "limiter::limiter - cache limit; limit=" << cached->limit << " cache;"
                            << m_tag;
    m_step = cached->step;
    return cached->limit;
}

std::uint32_t packet_rate_rule::next_limit(const report_interval& interval, const sender_state& sender)
{
    const limiter_report& report = interval.report;
    const std::uint64_t received = report.received.network.packet_rate;
    const std::uint64_t thresh = m_new_thresh;
    const rate_direction direction = choose(interval);

    std::uint64_t limit = sender.limit;
    switch (direction) {
    case rate_direction::down: limit = step_down(interval, limit); break;
    case rate_direction::hold:
        m_step = std::min(std::max({m_step, min_step, one_percent(received)}), m_max_step);
        break;
    case rate_direction::up: limit = step_up(received, sender); break;
    }
    VEMO_LOG(info, general) << "limiter::update - new limit; actual=" << received << " thresh=" << thresh
                            << " drops=" << interval.drops() << " arq=" << interval.delta.lost
                            << " dir=" << static_cast<int>(direction) << " send=" << sender.send_packet_rate
                            << " step=" << m_step << " dropfactor=" << m_dropfactor << " newlimit=" << limit
                            << " lock=" << sender.locked << " jitter=" << report.received.network.jitter
                            << " rtt=" << report.rtt_ms << " ratio=" << interval.jitter_ratio << m_tag;

    const limit_cache::entry result{static_cast<std::uint32_t>(limit), static_cast<std::uint32_t>(m_step)};
    if ((!sender.locked || interval.delayed) &&
        limit_cache::instance().store(m_options.destination, result)) {
        VEMO_LOG(info, general) << "limiter::update - cache update; limit=" << limit << " step=" << m_step
                                << m_tag;
    }
    if (direction != rate_direction::up) m_dropfactor = (m_dropfactor * 5 + unit_factor) / 6;
    return result.limit;
}

std::uint32_t packet_rate_rule::decay(std::uint32_t limit)
{
    const std::uint64_t decayed = std::uint64_t{limit} * 9 / 10;
    // With a threshold of 0 the next report may raise the limit, unless a hold or a delay stands
    // against it. A limit of 1000 falls to 900 here, and the step becomes 45.
    m_new_thresh = 0;
    m_step = std::max<std::uint64_t>((decayed + 10) / 20, 5);
    return static_cast<std::uint32_t>(decayed);
}

rate_direction packet_rate_rule::choose(const report_interval& interval)
{
    // The hold comes before the delay check, so a delay that lasts on after a lowering does not
    // lower the limit again at once.
    if (m_hold > 0) {
        --m_hold;
        return rate_direction::hold;
    }
    if (interval.delayed) return rate_direction::down;
    return interval.report.received.network.packet_rate < m_new_thresh ? rate_direction::hold
                                                                       : rate_direction::up;
}

std::uint64_t packet_rate_rule::step_down(const report_interval& interval, std::uint64_t limit)
{
    const std::uint64_t received = interval.report.received.network.packet_rate;
    m_hold = reports_held_after_down;
    m_step = std::clamp(one_percent(received), min_step, m_max_step);

    // Starts from what arrived, not from the old limit. With a limit of 2000, 1500 received and
    // some drops, the new limit is 1350 and, at 6 percent, the threshold 1269.
    const std::uint64_t carried =
        interval.drops() != 0 ? std::max<std::uint64_t>(received * 90 / 100, 2) : received;
    limit = std::min(carried, limit);
    m_new_thresh = threshold_below(limit);
    return limit;
}

std::uint64_t packet_rate_rule::step_up(std::uint64_t received, const sender_state& sender)
{
    const std::uint64_t sent = sender.send_packet_rate;
    const std::uint64_t old_limit = sender.limit;

    m_dropfactor = received == 0 ? 11'000 : std::max(unit_factor, sent * unit_factor / received);
    m_dropfactor = std::min(m_dropfactor, unit_factor + 100 * m_down_percent);
    m_step = std::max({m_step, min_step, one_percent(received)});
    // Each raise in a row makes the step about two thirds larger, 60 becoming 100, up to
    // m_max_step.
    m_step = std::min((m_step * 5 + 1) / 3, m_max_step);

    // Keeps the limit from running far ahead of the traffic. With 400 received and an old limit of
    // 2000 the first term is 610; if it is the larger one, a step of 100 gives 710, a lower limit
    // although the direction is up.
    const std::uint64_t base = std::max(std::min(received * 3 / 2 + 10, old_limit),
                                        (m_dropfactor * received + unit_factor / 2) / unit_factor);
    std::uint64_t limit = base + m_step;
    if (limit > m_options.max_packet_rate) {
        VEMO_LOG(info, general) << "limiter::update - packet rate limit maxed. max limit="
                                << m_options.max_packet_rate << m_tag;
        m_step = min_step;
        limit = m_options.max_packet_rate;
    }

    // A third of the increase has to show at the receiver before the next one.
    if (limit > old_limit) m_new_thresh = std::min(sent, received) + (limit - old_limit) / 3;
    // Raising 1000 to 1090 with 1000 sent and 980 received puts the threshold at 1010. A threshold
    // above the new limit might never be reached, so in that case, and when the limit did not
    // rise, it is placed m_down_percent below the limit.
    if (limit <= old_limit || limit < m_new_thresh) {
        m_new_thresh = threshold_below(limit);
        VEMO_LOG(info, general) << "limiter::update - should go up, but going down. new_thresh="
                                << m_new_thresh << m_tag;
    }
    return limit;
}

std::uint64_t packet_rate_rule::threshold_below(std::uint64_t limit) const
{
    return (100 - m_down_percent) * limit / 100;
}

}  // namespace vemo
