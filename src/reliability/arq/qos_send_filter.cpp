/*
 * Sends a filter's packets through the sink's handler and keeps the counts and rates of what went
 * out. Both forms of `send_with_stats` pass the handler's result to `count_result`, which feeds
 * `add_sent`; the first packet counted opens the period over which `get_stats` measures the rates.
 * After `stop` the handler is null, and packets are reported as sent but not counted. Separately,
 * `get_adaptive_fec_max_overhead` derives a ceiling for FEC from the recent loss and the number of
 * resends that fit into the latency.
 */
#include "reliability/arq/qos_send_filter.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

#include <algorithm>
#include <array>

namespace vemo {

namespace {

constexpr int loss_window_samples = 60;
constexpr int64_t ticks_per_ms = 90;

/// The number of resends that must fit into the latency before FEC is cut back, for a loss of up to 0, 1,
/// 2, ... percent. The last entry holds for all higher losses.
constexpr std::array<int, 30> min_ratio_by_loss = {4, 5,  5,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  9,  9,
                                                   9, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 13, 13, 14, 14};

}  // namespace

qos_send_filter::qos_send_filter(send_filter_handler& handler, bool short_stream_id)
    : m_handler(&handler), m_short_stream_id(short_stream_id), m_loss_window(loss_window_samples)
{}

void qos_send_filter::set_latency(uint32_t max_latency_ms, bool high)
{
    m_max_latency_ms = max_latency_ms;
    m_high = high;
}

void qos_send_filter::reconfigure(const reconfigure_options& options)
{
    m_short_stream_id = options.short_stream_id;
}

void qos_send_filter::stop()
{
    m_handler = nullptr;
}

int qos_send_filter::get_adaptive_fec_max_overhead(uint32_t interval_ms, int loss, uint32_t latency_ms,
                                                   int max_overhead)
{
    constexpr int64_t resend_margin_ms = 20;

    m_loss_window.push(loss);
    const int64_t ratio = latency_ms / (interval_ms + resend_margin_ms);
    // Adding 999 rounds the loss up to whole percent, and the final 1 makes it a position counted
    // from 1: a loss of 0 gives 1 and a minimum ratio of 4, a loss of 1500 gives 3 and a minimum
    // of 5.
    const int64_t max_loss = (int64_t{m_loss_window.max()} + 999) / 1000 + 1;
    const int min_ratio = min_ratio_by_loss[std::clamp<int64_t>(max_loss, 1, min_ratio_by_loss.size()) - 1];
    const int max_ratio = (3 * min_ratio + 1) / 2;

    int64_t max_fec = max_overhead;
    // Between the two ratios the ceiling falls in a line from `max_overhead` to 1. Without loss
    // the ratios are 4 and 6, so a latency of 500 ms, an interval of 80 ms and an overhead of 50
    // give a ratio of 5 and a ceiling of 49 * 1 / 2 + 1 = 25.
    if (ratio > max_ratio)
        max_fec = 0;
    else if (ratio >= min_ratio)
        max_fec = (max_fec - 1) * (max_ratio - ratio) / (max_ratio - min_ratio) + 1;

    VEMO_LOG(info, data_path) << "qos_send_filter::get_adaptive_fec_max_overhead - latency= " << latency_ms
                              << " interval=" << interval_ms << " min_ratio=" << min_ratio
                              << " max_ratio=" << max_ratio << " ratio=" << ratio << " max_loss=" << max_loss
                              << " max_fec=" << max_fec << " this=" << this;
    // With a `max_overhead` of 0 the interpolation can still give 1, hence the cap.
    return static_cast<int>(std::min<int64_t>(max_overhead, max_fec));
}

bool qos_send_filter::get_stats(send_stats& stats)
{
    if (m_rate_period) update_rates();
    stats = m_stats;
    return m_rate_period.has_value();
}

void qos_send_filter::reset_stats()
{
    m_stats = {.snapshots = m_stats.snapshots};
    // The base drops with the totals; otherwise the unsigned differences in `update_rates` would
    // wrap.
    if (m_rate_period) m_rate_period->packets = m_rate_period->bytes = 0;
}

void qos_send_filter::add_sent(uint64_t packets, uint64_t bytes)
{
    // This also holds after `reset_stats`, so the next packet sent starts a new period.
    if (m_stats.packets == 0) m_rate_period = {.start_ticks = now_90khz(), .packets = 0, .bytes = 0};
    m_stats.packets += packets;
    m_stats.bytes += bytes;
}

bool qos_send_filter::send_with_stats(const buffer_handle& header, const buffer_handle& payload, bool resend,
                                      const send_options& options)
{
    if (!has_handler()) return true;
    const size_t bytes = (header ? header.size() : 0) + (payload ? payload.size() : 0);
    return count_result(m_handler->send_qos_packet(header, payload, resend, options), bytes);
}

bool qos_send_filter::send_with_stats(const fragment_list& packet, bool resend, const send_options& options)
{
    if (!has_handler()) return true;
    return count_result(m_handler->send_qos_packet(packet, resend, options), packet.total());
}

std::optional<packet_type> qos_send_filter::received_type(const buffer_handle& message)
{
    if (!message || message.size() < 2) return std::nullopt;
    return packet_type_of(message.data());
}

bool qos_send_filter::has_handler() const
{
    if (!m_handler) VEMO_LOG(info, data_path) << "qos_send_filter::send_with_stats - m_handler == NULL";
    return m_handler != nullptr;
}

bool qos_send_filter::count_result(send_result result, size_t bytes)
{
    if (result == send_result::sent) add_sent(1, bytes);
    if (result == send_result::failed) count_send_failure();
    return result == send_result::sent;
}

void qos_send_filter::update_rates()
{
    const int64_t now = now_90khz();
    // Rounds to the nearest millisecond. Below one second the previous rates stand, which also
    // keeps the divisor above zero.
    const int64_t elapsed_ms = (now - m_rate_period->start_ticks + ticks_per_ms / 2) / ticks_per_ms;
    if (elapsed_ms < 1000) return;

    m_stats.bitrate = static_cast<uint32_t>((m_stats.bytes - m_rate_period->bytes) * 8000 / elapsed_ms);
    m_stats.packet_rate =
        static_cast<uint32_t>((m_stats.packets - m_rate_period->packets) * 1000 / elapsed_ms);
    ++m_stats.snapshots;
    m_rate_period = {.start_ticks = now, .packets = m_stats.packets, .bytes = m_stats.bytes};
}

}  // namespace vemo
