/*
 * Rates loss, delay and jitter from 0 to 100 and combines them into one congestion value by their
 * root mean square. Round-trip samples feed a short and a long baseline, which track refreshes and
 * measure then reads, so samples, track and measure belong in that order. The smoothed jitter
 * ratio and the last congestion carry over from one report to the next.
 */
#include "rate_control/congestion_meter.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr int full_level = 100;
constexpr int heavy_loss_level = 60;
constexpr std::uint32_t hopeless_jitter_ms = 2000;
constexpr int harmless_jitter_ratio = 40;

std::uint8_t to_level(std::int64_t value)
{
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, full_level));
}

std::uint8_t root_mean_square(std::initializer_list<int> levels)
{
    double sum = 0;
    for (const int level : levels) sum += level * level;
    return static_cast<std::uint8_t>(std::sqrt(sum / static_cast<double>(levels.size())) + 0.5);
}

/// In thousandths of a percent. One dropped packet in each interval is forgiven.
int loss_times_1000(const report_deltas& delta)
{
    // With 100 packets expected and 6 dropped, the result is 5 * 100'000 / 100 = 5000, or 5 %. The
    // product is taken in 64 bits because it outgrows 32 from about 21,500 drops.
    const std::int64_t expected = delta.source_packets() + delta.net_dropped;
    if (expected <= 0 || delta.net_dropped <= 0) return 0;
    const std::int64_t loss = (std::int64_t{delta.net_dropped} - 1) * 100'000 / expected;
    return static_cast<int>(std::min<std::int64_t>(loss, std::numeric_limits<int>::max()));
}

/// Rises from 0 at 5.5 % loss to 60 at 15 %.
int strict_loss_level(int loss)
{
    // A loss of 10 % gives 4500 * 60 / 9500 = 28.
    return (std::clamp(loss, 5500, 15'000) - 5500) * heavy_loss_level / 9500;
}

/// Rises from 0 at 10 % loss to 100 at 30 %.
int tolerant_loss_level(int loss)
{
    // A loss of 20 % gives 30 here and 50 after the rescaling. Rounding to sixtieths first means
    // that some levels never occur.
    const int of_60 = (std::clamp(loss, 10'000, 30'000) - 10'000) * heavy_loss_level / 20'000;
    return of_60 * full_level / heavy_loss_level;
}

/// The round trip up to which a path with this baseline counts as empty.
std::int64_t harmless_delay_ms(std::int64_t baseline_ms, int margin_ms)
{
    // A baseline of 100 ms with a margin of 30 gives 150 ms.
    return std::min<std::int64_t>(baseline_ms * 12 / 10 + margin_ms, 1450);
}

/// The round trip at which it counts as full.
std::int64_t worst_delay_ms(std::int64_t baseline_ms, int margin_ms)
{
    return std::min<std::int64_t>(baseline_ms + margin_ms, 2000);
}

}  // namespace

bool congestion_meter::baseline::refresh()
{
    // Without samples the baseline keeps its value, which is 1000 ms at the start and after a
    // reset.
    if (samples.is_empty()) return false;
    const int previous_ms = rtt_ms;
    rtt_ms = samples.value_at_rank(length - 1);
    return rtt_ms != previous_ms;
}

void congestion_meter::baseline::reset()
{
    samples.clear();
    rtt_ms = initial_baseline_ms;
}

congestion_meter::congestion_meter(const limiter_options& options, log_tag tag)
    : m_options(options), m_tag(tag)
{}

void congestion_meter::add_rtt_sample(int rtt_ms)
{
    m_short_term.samples.add(std::max(0, rtt_ms));
    m_long_term.samples.add(std::max(0, rtt_ms));
}

void congestion_meter::track(report_interval& interval)
{
    if (m_short_term.refresh()) {
        VEMO_LOG(info, general) << "limiter::update - baseline_rtt=" << m_short_term.rtt_ms << m_tag;
    }
    if (m_long_term.refresh()) {
        VEMO_LOG(info, general) << "limiter::update - baseline_rtt_long=" << m_long_term.rtt_ms << m_tag;
    }
    // Each report counts for half, so repeated calls for one report would distort the ratio. From
    // 0, a steady ratio of 100 gives 50, 75, 87.
    m_jr = (m_jr + interval.report.received.network.jitter_ratio) / 2;
    interval.jitter_ratio = m_jr;
}

void congestion_meter::measure(report_interval& interval)
{
    measure_loss(interval);
    measure_delay(interval);
    interval.delayed = is_delayed(interval);

    // The trend of the jitter means nothing when only a few packets arrive.
    const std::uint32_t few_packets = m_options.irregular ? 24 : 8;
    congestion_report& levels = interval.levels;
    std::uint8_t total = 0;
    if (interval.report.received.network.packet_rate <= few_packets || m_options.light_jitter) {
        levels.jitter_term = 0;
        // The jitter is left out instead of counted as 0, which would dilute the others: 60 and 60
        // stay 60, while a third level of 0 would make it 49.
        total = root_mean_square({levels.loss_term, levels.rtt_term});
    } else {
        const int span = m_options.encoder_driven || m_options.loss_tolerant ? 310 : 360;
        // With a span of 360, a ratio of 220 gives 180 * 100 / 360 = 50. Ratios below 40 come out
        // negative and to_level makes them 0.
        levels.jitter_term = to_level((m_jr - harmless_jitter_ratio) * full_level / span);
        total = root_mean_square({levels.loss_term, levels.rtt_term, levels.jitter_term});
    }
    // A peak outlasts its own report by one measurement: totals of 70, 20, 20 are reported as 70,
    // 70, 20. The member has to store the total and not this maximum, or the value could never
    // fall.
    levels.congestion = std::max(total, m_last_congestion);
    m_last_congestion = total;
}

void congestion_meter::measure_loss(report_interval& interval) const
{
    const bool tolerant = m_options.loss_tolerant;
    // The worst sign decides: lost packets give full loss, nearly dropped ones the heavy level,
    // and only otherwise does the percentage count. Loss-tolerant streams go by the percentage
    // alone.
    if (!tolerant && interval.delta.lost != 0) {
        interval.levels.loss_term = full_level;
    } else if (!tolerant && interval.report.received.arq.almost_dropped != 0) {
        interval.levels.loss_term = heavy_loss_level;
    } else {
        const int loss = interval.loss_times_1000 = loss_times_1000(interval.delta);
        interval.levels.loss_term = to_level(tolerant ? tolerant_loss_level(loss) : strict_loss_level(loss));
    }
}

void congestion_meter::measure_delay(report_interval& interval) const
{
    const limiter_report& report = interval.report;
    const std::int64_t jitter_ms =
        std::int64_t{report.received.network.average_jitter} * (m_options.light_jitter ? 1 : 2);
    const std::int64_t harmless_ms = harmless_delay_ms(m_short_term.rtt_ms, 30);
    // With a baseline of 100 ms, a round trip of 200 and an average jitter of 20 counted twice,
    // the excess is 40 + 200 - 150 = 90 ms. Over a span of 600 - 150 = 450 ms this is level 20.
    const std::int64_t excess_ms = jitter_ms + std::max(0, report.rtt_ms) - harmless_ms;

    // The caps of the two bounds keep both spans positive for every baseline.
    const std::int64_t span_ms = worst_delay_ms(m_short_term.rtt_ms, 500) - harmless_ms;
    const std::int64_t long_span_ms =
        worst_delay_ms(m_long_term.rtt_ms, 350) - harmless_delay_ms(m_long_term.rtt_ms, 12);

    // Both delay levels share the excess over the short-term bound, and the long-term baseline
    // only sets the scale here. A negative excess becomes level 0.
    interval.rtt_cong_long = to_level(excess_ms * full_level / long_span_ms);
    interval.levels.rtt_term = to_level(
        report.received.network.jitter >= hopeless_jitter_ms ? full_level : excess_ms * full_level / span_ms);
}

bool congestion_meter::is_delayed(const report_interval& interval) const
{
    const limiter_report& report = interval.report;
    const std::int64_t delay_ms = std::int64_t{report.rtt_ms} + report.received.network.average_jitter;
    // Drops in the interval lower the bar from 1800 to 1000 ms.
    if (delay_ms >= (interval.drops() != 0 ? 1000 : 1800)) return true;
    return report.received.network.packet_rate > 6 && 5 * std::int64_t{m_options.sensitivity} < m_jr;
}

float congestion_meter::normalized_rtt(const limiter_report& report)
{
    // Samples may be 0, so the baseline is raised to 1 to keep the division defined. The raised
    // value stays stored until the next refresh.
    m_long_term.rtt_ms = std::max(1, m_long_term.rtt_ms);
    return static_cast<float>(std::int64_t{report.received.network.jitter} + report.rtt_ms) /
           static_cast<float>(m_long_term.rtt_ms);
}

void congestion_meter::reset()
{
    // The smoothed jitter ratio and the last congestion survive a reset.
    m_short_term.reset();
    m_long_term.reset();
}

}  // namespace vemo
