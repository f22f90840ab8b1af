/*
 * Holds a stream's packet limit together with its bitrate and FEC targets, and leaves the
 * calculations to the rule objects it owns. A new limit passes through update_limit, which also
 * opens a new measuring window, and the targets then go to the listener, which may alter the
 * overhead. A policy is taken from the process-wide cache and parked there again on destruction.
 */
#include "rate_control/limiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "rate_control/policy_cache.h"

namespace vemo {
namespace {

constexpr std::uint32_t min_rate = limiter::full_rate / 10;

}  // namespace

// The initialisers read m_options because settings has been moved from by then.
limiter::limiter(options settings)
    : m_options(std::move(settings)),
      m_tag{m_options.id, this},
      m_targets{.bitrate_limit = m_options.initial_bitrate, .overhead = m_options.overhead},
      m_meter(m_options, m_tag),
      m_bitrate_rule(m_options, m_tag),
      m_packet_rate_rule(m_options, m_tag),
      m_arq_pacer(m_options.max_packet_rate)
{
    if (m_options.live) {
        VEMO_LOG(info, general) << "limiter::limiter - live; initial bitrate limit="
                                << m_options.initial_bitrate << " default; id=" << m_options.id
                                << " min_bitrate=" << m_options.min_bitrate
                                << " max_bitrate=" << m_bitrate_rule.max_bitrate()
                                << " min update interval ms = " << m_options.min_update_interval_ms
                                << " irregular=" << m_options.irregular << " this=" << this;
    }
    update_limit(m_packet_rate_rule.start(), now_ms());
    m_send_packet_rate = m_limit;
}

limiter::~limiter()
{
    // The policy is parked under its file name, so m_policy_file has to change whenever m_policy
    // does.
    if (m_policy) policy_cache::instance().park(m_options.id, m_policy_file, std::move(m_policy));
}

bool limiter::load_stream_policy(const std::string& file, int max_overhead, bool learn)
{
    // Assigned directly, so a failed load leaves the limiter with no policy, whereas
    // load_default_policy keeps the one it had.
    m_policy =
        policy_cache::instance().stream_policy(m_options.id, file, policy_options(max_overhead, learn));
    m_policy_file = file;
    return m_policy != nullptr;
}

bool limiter::load_default_policy(const std::string& file, int max_overhead, bool learn)
{
    auto policy =
        policy_cache::instance().default_policy(m_options.id, file, policy_options(max_overhead, learn));
    if (!policy) return false;
    m_policy = std::move(policy);
    m_policy_file = file;
    return true;
}

rate_policy_options limiter::policy_options(int max_overhead, bool learn) const
{
    return {.min_bitrate = m_options.min_bitrate,
            .max_bitrate = m_bitrate_rule.max_bitrate(),
            .max_overhead = max_overhead,
            .learn = learn};
}

void limiter::decay_limit()
{
    // A limit of 1 or 2 is left as it is: the flow does not advance and the listener is not
    // called.
    if (m_limit > 2) {
        const std::int64_t now = now_ms();
        update_limit(m_packet_rate_rule.decay(m_limit), now);
        advance_flow();
        m_bitrate_rule.decay(now, m_targets);
        notify_listener(false);
    }
    VEMO_LOG(info, general) << "limiter::decay_limit - keepalives missed. limit=" << m_limit
                            << " flow=" << int{m_expected_flow} << m_tag;
}

void limiter::update_config(bool irregular, std::uint32_t max_bitrate)
{
    VEMO_LOG(warning, general) << "limiter::update_config - irregular_send_rate=" << irregular
                               << " max_bitrate=" << max_bitrate << m_tag;
    m_bitrate_rule.set_max_bitrate(max_bitrate);
}

void limiter::reset()
{
    m_window = {.start_ms = now_ms()};
    m_meter.reset();
    m_bitrate_rule.forget_receive_bitrates();
    VEMO_LOG(info, general) << "limiter::reset" << m_tag;
}

void limiter::set_rate(std::uint32_t rate_times_10000)
{
    const std::uint32_t rate = std::clamp(rate_times_10000, min_rate, full_rate);
    if (rate == m_rate_times_10000) return;
    // The lock is set on leaving the full rate and cleared only on returning to it. Moves between
    // two reduced rates leave it alone.
    if (m_rate_times_10000 == full_rate) m_lock = true;
    if (rate == full_rate) m_lock = false;
    m_rate_times_10000 = rate;
    VEMO_LOG(info, general) << "limiter::set_rate - lock=" << m_lock << " rate=" << rate << m_tag;
    // The limit stays the same, but the call starts a new window, so what was counted at the old
    // rate is not mixed with the new.
    update_limit(m_limit, now_ms());
}

void limiter::set_rate_fraction(float fraction)
{
    // The value comes straight from the network.
    if (std::isnan(fraction)) return;
    // Clamping comes before the cast, since converting a negative or too large float to an
    // unsigned integer is undefined.
    set_rate(static_cast<std::uint32_t>(std::clamp(fraction, 0.0f, 1.0f) * full_rate));
}

void limiter::reduce_rate()
{
    set_rate(m_rate_times_10000 * 9 / 10);
}

void limiter::update_limit(std::uint32_t limit, std::int64_t now_ms)
{
    // A limit of zero is raised to 1.
    m_limit = std::max(limit, 1u);
    m_window = {.start_ms = now_ms};
    VEMO_LOG(info, general) << "limiter::update_limit limit=" << limit << m_tag;
}

void limiter::advance_flow()
{
    m_expected_flow = (m_expected_flow + 1) % flow_count;
}

void limiter::notify_listener(bool had_drops)
{
    // The overhead is passed by reference, so the listener's change stays in m_targets for the
    // next decision.
    if (m_listener) m_listener->on_limit_updated(m_targets.bitrate_limit, m_targets.overhead, had_drops);
}

}  // namespace vemo
