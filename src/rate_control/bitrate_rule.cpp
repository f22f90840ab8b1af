/*
 * Turns congestion reports into steps of the bitrate limit and the FEC overhead. For each report
 * judge picks a direction, and apply then carries it out with the same interval. Both derive the
 * down threshold from the count of reports since the last sharp drop, which apply advances, so
 * judge has to come first. Down steps and decay clear the count of favourable reports that makes
 * up steps grow. Every new bitrate ends at or below m_max_bitrate.
 */
#include "rate_control/bitrate_rule.h"

#include <algorithm>
#include <limits>

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr int calm_congestion = 7;
constexpr int mild_congestion = 12;
constexpr int heavy_congestion = 55;
constexpr int heavy_loss_level = 60;
constexpr int sharp_drop_period_reports = 21;
constexpr int min_drop_percent = 2;
constexpr int drop_range_percent = 13;
constexpr int decay_percent = 25;
constexpr std::int64_t up_step_spacing_ms = 2000;
constexpr int max_overhead_percent = 1000;

/// Falls by the percentage, and by at least five points while it has them.
int lowered_overhead(int overhead, int drop_percent)
{
    // At overhead 40 and a drop of 2 %, scaled is 39 and the other side 35, so 35 wins. At
    // overhead 3 and 25 %, the result is 2.
    const auto scaled = static_cast<std::uint32_t>(std::int64_t{overhead} * (100 - drop_percent) / 100);
    // Below 5 the unsigned difference is huge, so the scaled value wins.
    return static_cast<int>(std::min(scaled, static_cast<std::uint32_t>(overhead) - 5));
}

/// The further percent that drain a standing queue. Delay alone is worth little: loss has to confirm it.
int sharp_drop_percent(const report_interval& interval)
{
    // With a round trip of 250 ms or more the weight is 10, and 10 % loss (10'000) then adds 10 *
    // 100'000 / 100'000 = 10 percent.
    const std::int64_t rtt_weight = std::clamp(interval.report.rtt_ms, 0, 250) / 25;
    const std::int64_t loss = interval.loss_times_1000;
    const std::int64_t capped_loss = std::min<std::int64_t>(loss, 30'000);
    const std::int64_t extra =
        interval.rtt_cong_long / 5 + rtt_weight * (capped_loss * capped_loss / 1000) / 100'000;
    // Loss also caps the result: without loss at most 2 percent come out however long the delay,
    // with 10 % loss at most 12.
    return static_cast<int>(std::min(extra, (loss + 2500) / 1000));
}

}  // namespace

bitrate_rule::bitrate_rule(const limiter_options& options, log_tag tag)
    : m_options(options), m_tag(tag), m_steps(options.low_rate ? low_rate_steps : normal_steps)
{
    set_max_bitrate(options.current_max_bitrate);
}

void bitrate_rule::set_max_bitrate(std::uint64_t bitrate)
{
    m_max_bitrate = bitrate != 0 ? bitrate : m_options.max_bitrate;
}

void bitrate_rule::add_receive_bitrate(std::uint32_t bitrate)
{
    // Values beyond the int range are capped first, as they could turn negative in the conversion.
    m_receive_bitrates.add(
        static_cast<int>(std::min<std::uint32_t>(bitrate, std::numeric_limits<int>::max())));
}

int bitrate_rule::down_threshold(const congestion_report& levels) const
{
    // Congestion is never below 0, so this threshold makes heavy loss alone enough for a step
    // down.
    if (levels.loss_term >= heavy_loss_level) return 0;
    // When a sharp drop is due, mild congestion is enough to set it off.
    return m_reports_since_sharp_drop + 1 < sharp_drop_period_reports ? heavy_congestion : mild_congestion;
}

rate_direction bitrate_rule::judge(const report_interval& interval)
{
    if (interval.stalled || interval.levels.congestion >= down_threshold(interval.levels)) {
        m_up_count = 0;
        return rate_direction::down;
    }
    // Congestion from 8 up to the threshold holds the rate and keeps the favourable count as it
    // is.
    if (interval.levels.congestion > calm_congestion) return rate_direction::hold;
    ++m_up_count;
    return rate_direction::up;
}

void bitrate_rule::apply(rate_direction direction, const report_interval& interval, rate_targets& targets)
{
    // Read before the next line advances the counter. Afterwards it would be one report ahead of
    // the threshold that judge compared with.
    const int threshold = down_threshold(interval.levels);
    // The counter stops at 21, so a sharp drop that is due stays due until the next step down.
    m_reports_since_sharp_drop = std::min(m_reports_since_sharp_drop + 1, sharp_drop_period_reports);
    switch (direction) {
    case rate_direction::down: step_down(interval, threshold, targets); break;
    case rate_direction::hold: note_decision(interval.now_ms); break;
    case rate_direction::up: step_up(interval, targets); break;
    }
}

void bitrate_rule::decay(std::int64_t now_ms, rate_targets& targets)
{
    m_up_count = 0;
    note_decision(now_ms);
    // A limit of 1,000,000 becomes 750,000 before the bounds apply.
    targets.bitrate_limit = within_bounds(targets.bitrate_limit * (100 - decay_percent) / 100);
    targets.overhead = lowered_overhead(targets.overhead, decay_percent);
}

int bitrate_rule::drop_percent(const report_interval& interval, int threshold)
{
    // A stalled interval can step down with congestion below the threshold, hence the lower bound
    // of 0.
    const int excess = std::max(0, interval.levels.congestion - threshold);
    // Scales the drop from 2 % at the threshold to 15 % at congestion 100. With threshold 55 and
    // congestion 100 it is 2 + 45 * 13 / 45 = 15.
    int percent = min_drop_percent + excess * drop_range_percent / (100 - threshold);
    if (m_reports_since_sharp_drop == sharp_drop_period_reports) {
        // Starting over here puts at least 21 applied reports between two sharp drops.
        m_reports_since_sharp_drop = 0;
        const int extra = sharp_drop_percent(interval);
        // The cap keeps 100 - drop from going negative in step_down, where it is converted to an
        // unsigned type.
        percent = std::min(percent + extra, 100);
        VEMO_LOG(info, general) << "limiter::update long RTT sharp drop.rtt_conj_long="
                                << interval.rtt_cong_long << " extradrop=" << extra << " drop%=" << percent
                                << m_tag;
    }
    return percent;
}

void bitrate_rule::step_down(const report_interval& interval, int threshold, rate_targets& targets)
{
    const int drop = drop_percent(interval, threshold);
    const auto keep = static_cast<std::uint64_t>(100 - drop);
    const std::uint64_t received = interval.report.received.network.bitrate;
    note_decision(interval.now_ms);

    std::uint64_t bitrate = keep * targets.bitrate_limit / 100;
    // True when sending exceeds one and a half times the received rate plus 90,000: with 1,000,000
    // received, above 1,590,000.
    const bool overdriven = (received * 15 + 900'000) / 10 < interval.send_bitrate;
    // A limit that is zero or rounds down to zero has nothing left to scale, so the received rate
    // becomes the base.
    if (bitrate == 0) {
        bitrate = keep * received / 100;
    } else if (overdriven && interval.levels.congestion > heavy_congestion) {
        // Far more goes in than comes out, so small steps would take too long: go to what arrives.
        bitrate = std::min(bitrate, interval.levels.loss_term != 0 ? received * 9 / 10 : received);
    }
    // Nothing arrived, so the floor replaces whatever was worked out above. within_bounds may
    // still raise it to the configured minimum.
    if (received == 0) bitrate = m_steps.floor_bitrate;

    targets.bitrate_limit = within_bounds(bitrate);
    targets.overhead = lowered_overhead(targets.overhead, drop);
}

void bitrate_rule::step_up(const report_interval& interval, rate_targets& targets)
{
    // Exactly 2000 ms still counts as too soon. The early return skips note_decision, since
    // otherwise frequent reports would keep pushing the next up step away.
    const bool too_soon = m_last_decision_ms && interval.now_ms - *m_last_decision_ms <= up_step_spacing_ms;
    if (too_soon && !m_options.loss_tolerant) return;
    note_decision(interval.now_ms);
    // Makes the count at least 1 for up_percent, where the unsigned m_up_count - 1 would wrap at
    // 0.
    ++m_up_count;

    // A calm path says nothing about a limit that the stream does not use.
    if (!m_options.irregular && targets.bitrate_limit * 85 / 100 > interval.send_bitrate) {
        // Growth begins again at the smallest step once the stream uses its limit.
        m_up_count = 0;
        VEMO_LOG(info, general) << "limiter::update - going up skipped, send rate too low. sendrate="
                                << interval.send_bitrate << " requested=" << targets.bitrate_limit << m_tag;
    } else {
        targets.bitrate_limit = raised_bitrate(interval, targets.bitrate_limit);
    }
    // The overhead rises by up_step points even when the bitrate step was skipped.
    const std::int64_t overhead = std::int64_t{targets.overhead} + m_options.up_step;
    targets.overhead = static_cast<int>(std::clamp<std::int64_t>(overhead, 0, max_overhead_percent));
}

// Counts 1 to 5 add nothing to the configured step, 6 to 10 add one percent, and 16 or more add
// three. The step shrinks to 1 % near the highest receive rate, but only once the window is full.
std::uint64_t bitrate_rule::up_percent(std::uint64_t bitrate_limit) const
{
    // One more percent for every five favourable counts, up to three.
    const std::uint64_t percent = std::uint64_t{m_options.up_step} + std::min((m_up_count - 1) / 5, 3u);
    if (!m_receive_bitrates.is_full()) return percent;

    const auto best = static_cast<std::uint64_t>(m_receive_bitrates.value_at_rank(0));
    // With a best rate of 1,000,000, limits above 950,000 get the small step.
    if (bitrate_limit <= best * 95 / 100) return percent;
    VEMO_LOG(info, general)
        << "limiter::update - nearing max_seen_recvrate, taking baby steps. max_seen_recvrate=" << best
        << " step=" << percent << m_tag;
    return 1;
}

std::uint64_t bitrate_rule::raised_bitrate(const report_interval& interval, std::uint64_t bitrate_limit) const
{
    const std::uint64_t received = interval.report.received.network.bitrate;
    std::uint64_t bitrate = (100 + up_percent(bitrate_limit)) * bitrate_limit / 100;
    // The path has just carried more than the step would allow: meet that halfway.
    if (bitrate < received && (received < interval.send_bitrate || m_options.irregular)) {
        bitrate = (received + bitrate) / 2;
    }
    // The largest candidate wins, so a low limit climbs quickly: with normal steps, a limit of
    // 200,000 and a maximum of 10,000,000, the result is at least 10,000,000 / 20 = 500,000.
    bitrate = std::max({bitrate, bitrate_limit + m_steps.min_up_step, m_max_bitrate / m_steps.up_step_divisor,
                        m_steps.floor_bitrate});
    // Applied last, so the maximum wins over the floor and the minimum step.
    return std::min(bitrate, m_max_bitrate);
}

std::uint64_t bitrate_rule::within_bounds(std::uint64_t bitrate) const
{
    // Not a clamp: the receiver's cap may lie below the minimum, and then it wins.
    return std::min(std::max({bitrate, m_steps.floor_bitrate, m_options.min_bitrate}), m_max_bitrate);
}

}  // namespace vemo
