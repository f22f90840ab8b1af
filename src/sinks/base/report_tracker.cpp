#include "sinks/base/report_tracker.h"

#include "core/common/runtime/logger.h"

#include <algorithm>
#include <limits>

namespace vemo {

namespace {

constexpr std::int64_t stall_ms = 5000;
constexpr std::uint32_t tolerated_over_rate_reports = 4;
constexpr std::int64_t total_loss = 100'000;

/// Negative when the reports came out of order.
std::int64_t growth(std::uint64_t from, std::uint64_t to)
{
    return static_cast<std::int32_t>(to - from);
}

}  // namespace

report_tracker::conditions report_tracker::take(const receiver_report& report, const interval& sent)
{
    const receiver_statistics& last = m_statistics;

    const bool traffic =
        growth(last.network.recv, report.network.recv) != 0 || sent.packet_rate != 0 || sent.packets != 0;
    if (traffic || !m_last_good_time) m_last_good_time = sent.now_ms;

    const std::int64_t media_packets = std::int64_t{sent.packets} - sent.fec_packets;
    const bool too_fast = sent.length_ms > 0 && media_packets * 1000 > sent.max_packet_rate * sent.length_ms;
    m_over_rate_count = too_fast ? m_over_rate_count + 1 : 0;

    const conditions result{.stalled = *m_last_good_time + stall_ms <= sent.now_ms,
                            .over_rate = m_over_rate_count > tolerated_over_rate_reports,
                            .losing = report.arq.lost > last.arq.lost};

    receiver_statistics next{report};
    next.loss_times_1000 = loss_times_1000(report);
    next.report_count = last.report_count + 1;
    next.drop_deficit = last.drop_deficit;
    if (last.network.dropped > report.arq.counter_11)
        next.drop_deficit = std::max(next.drop_deficit, last.network.dropped - report.arq.counter_11);
    m_statistics = next;
    return result;
}

std::uint32_t report_tracker::loss_times_1000(const receiver_report& report) const
{
    const std::int64_t received = growth(m_statistics.network.recv, report.network.recv);
    const std::int64_t dropped = growth(m_statistics.network.dropped, report.network.dropped);
    const std::int64_t fec = growth(m_statistics.fec.fec_packets, report.fec.fec_packets);
    const std::int64_t resent = growth(m_statistics.arq.arq_packets, report.arq.arq_packets);

    const std::int64_t expected = received + dropped - fec - resent;
    if (expected <= 0 || dropped <= 0) return 0;

    const std::int64_t loss = dropped * total_loss / expected;
    if (loss > total_loss) {
        VEMO_LOG(debug, general)
            << "network_sink::handle_keepalive - suspiciously high loss percentage. loss percentx1000: "
            << loss << " dPackets: " << received << " dDropped: " << dropped << " dFec: " << fec
            << " dArq: " << resent;
    }
    return static_cast<std::uint32_t>(std::min<std::int64_t>(loss, std::numeric_limits<std::int32_t>::max()));
}

void report_tracker::clear_rates()
{
    m_statistics.network.bitrate = m_statistics.network.packet_rate = 0;
    m_statistics.arq.arq_bitrate = m_statistics.arq.arq_packet_rate = 0;
    m_statistics.fec.fec_bitrate = m_statistics.fec.fec_packet_rate = 0;
}

}  // namespace vemo
