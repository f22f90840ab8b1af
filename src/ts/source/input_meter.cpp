/*
 * Turns running totals into rates by comparing them with the snapshot of the previous update,
 * which the new totals then replace.
 */
#include "ts/source/input_meter.h"

#include "core/common/runtime/clock.h"

namespace vemo {
namespace {

constexpr std::int64_t min_interval_ms = 1000;
constexpr std::uint64_t loss_rate_scale = 100'000;

/// A count starts again from 0 when the FEC receiver that kept it is replaced.
std::uint64_t growth(std::uint64_t before, std::uint64_t now)
{
    // A count that falls from 900 to 40 has grown by 40, where a plain unsigned subtraction would
    // wrap to a huge number.
    return now >= before ? now - before : now;
}

template <class Counts>
void fill_rates(Counts& now, const Counts& before, std::uint64_t interval_ms)
{
    // The interval must not be 0. For bytes, 8000 is 8 bits times 1000 ms: 250,000 bytes in 2000
    // ms make 1,000,000 bits per second.
    now.packet_rate = growth(before.packets, now.packets) * 1000 / interval_ms;
    now.bitrate = growth(before.bytes, now.bytes) * 8000 / interval_ms;
}

}  // namespace

void input_meter::start_interval()
{
    if (!m_interval_start_ms) m_interval_start_ms = now_ms();
}

bool input_meter::update_is_due() const
{
    return !m_interval_start_ms || now_ms() - *m_interval_start_ms >= min_interval_ms;
}

void input_meter::update(source_stats totals)
{
    const std::int64_t now = now_ms();
    const auto interval_ms =
        static_cast<std::uint64_t>(m_interval_start_ms ? now - *m_interval_start_ms : min_interval_ms);

    // Saved first, because the next line overwrites all of totals.input.
    m_counts.dropped_flushes = totals.input.dropped_flushes;
    totals.input = m_counts;
    fill_rates(totals.input, m_last.input, interval_ms);
    fill_rates(totals.fec, m_last.fec, interval_ms);

    // With 5 lost and 995 received, the rate is 5 * 100,000 / 1000 = 500.
    const std::uint64_t lost = growth(m_last.network.lost, totals.network.lost);
    const std::uint64_t expected = lost + growth(m_last.input.packets, totals.input.packets);
    totals.network.loss_rate =
        expected == 0 ? 0 : static_cast<std::uint32_t>(lost * loss_rate_scale / expected);

    m_last = totals;
    m_interval_start_ms = now;
}

void input_meter::reset()
{
    m_counts = {};
    // Jitter and stream starts survive a reset; the other figures start again from zero.
    m_last = {
        .network = {.jitter_ms = m_last.network.jitter_ms, .stream_starts = m_last.network.stream_starts}};
    m_interval_start_ms = now_ms();
}

}  // namespace vemo
