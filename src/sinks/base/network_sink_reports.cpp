// The receiver's reports: they feed the statistics, the event flags, the limiter and the send filter, and are
// answered with the sender's own figures.

#include "sinks/base/network_sink.h"

#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"
#include "reliability/arq/qos_send_filter.h"

#include <algorithm>
#include <limits>

namespace vemo {

namespace {
/// A young session's traffic says nothing yet.
constexpr std::int64_t settling_time_ms = 10'000;
}  // namespace

// The reply buffer is taken before the message is decoded, so when none is free the report has no
// effect at all: no statistics, flags or activity time change. The lock is held until the reply is
// written, and an empty handle means that there is nothing to send back.
buffer_handle network_sink::answer_keepalive(byte_view message)
{
    VEMO_LOG(debug, general) << "network_sink::on_nelt_message V2_KEEP_ALIVE_2 id = " << get_id();
    const sink_lock lock(m_mutex);
    if (m_state != sink_state::connected) {
        VEMO_LOG(warning, general) << "network_sink::on_nelt_message id = " << get_id()
                                   << " V2_KEEP_ALIVE_2 while not connected. ignored";
        return {};
    }
    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(error, general) << "network_sink::on_nelt_message - V2_KEEP_ALIVE_2 - NO BUFFERS!! id="
                                 << get_id();
        return {};
    }
    const auto keepalive = keep_alive_2_msg::decode(message);
    keep_alive_2_reply reply{.with_extension = has_extended_records(keepalive.header.build)};
    handle_keepalive(keepalive, reply);
    return write_message(packet, reply) ? packet : buffer_handle{};
}

// The steps depend on their order: the sender's figures are refreshed first, then the receiver's
// report is judged against them, then limiter and filter are told, and the reply is filled last so
// that it carries the refreshed values.
void network_sink::handle_keepalive(const keep_alive_2_msg& message, keep_alive_2_reply& reply)
{
    const std::int64_t now = now_ms();
    // This has to run before m_last_keepalive moves to now, because the interval length is the
    // difference of the two and would otherwise be 0.
    const report_tracker::interval sent = read_send_statistics(now);
    m_last_activity = m_last_keepalive = now;
    raise_flags(m_reports.take(message.report, sent), now);
    // Besides returning the current round trip for the limiter, this stores the smallest one in
    // m_stats.sent.rtt_ms, which the log, the send filter and the reply use below.
    const int current_rtt = measure_rtt(message.time);

    const receiver_statistics& received = m_reports.statistics();
    VEMO_LOG(info, general) << "network_sink::handle_keepalive - stats; recv=" << received.network.recv
                            << " dropped=" << received.network.dropped << " lost=" << received.arq.lost
                            << " duplicates=" << received.network.duplicates
                            << " jitter=" << received.network.jitter << " rtt=" << m_stats.sent.rtt_ms
                            << " current_rtt=" << current_rtt
                            << " darq_sent=" << m_arq_sent - m_arq_sent_reported << " id=" << get_id()
                            << " stream=" << get_stream();

    // Without a limiter this keeps its initial value, and the filter and the reply are given that.
    congestion_report congestion;
    if (m_limiter) {
        update_limiter(*m_limiter,
                       {.flow = message.flow_id, .received = message.report, .rtt_ms = current_rtt},
                       congestion);
    }
    if (m_send_filter) {
        // The interval is half the smallest round trip in whole milliseconds: 85 gives 42.
        m_send_filter->set_link_state({.interval_ms = m_stats.sent.rtt_ms / 2,
                                       .loss = static_cast<int>(received.loss_times_1000),
                                       .congestion = congestion.congestion});
    }
    // These marks may move only after the log line and update_limiter() have taken their
    // differences; moved earlier, both would see 0 resends.
    m_arq_packets_reported = m_arq_packets;
    m_arq_sent_reported = m_arq_sent;

    const auto snapshot = m_pid_stats.snapshot_for_report();
    reply.sent = m_stats.sent;
    reply.arq = m_stats.arq;
    reply.fec = m_stats.fec;
    reply.congestion = {.congestion = congestion.congestion};
    reply.pid_bucket = snapshot->bucket;
    reply.pids = snapshot->counts;
    m_pid_stats.compare_to_sent_pids(message.pids, message.pid_bucket);
}

// Packet counts are the growth of the filter's totals since the last call: 1000 before and 1250
// after give 250. Without a filter the two counts keep their defaults.
report_tracker::interval network_sink::read_send_statistics(std::int64_t now)
{
    report_tracker::interval interval{
        .now_ms = now, .length_ms = now - m_last_keepalive, .max_packet_rate = m_max_packet_rate};

    if (m_send_filter) {
        const sink_statistics before = m_stats;
        m_send_filter->get_stats(m_stats.sent);
        // The refusals are counted by admit() in this sink, so whatever the filter wrote into
        // these three fields is replaced by the sink's own totals.
        m_stats.sent.data_refused = before.sent.data_refused;
        m_stats.sent.resends_refused = before.sent.resends_refused;
        m_stats.sent.fec_refused = before.sent.fec_refused;
        m_send_filter->get_arq_stats(m_stats.arq);
        m_send_filter->get_fec_stats(m_stats.fec);
        interval.packets = static_cast<std::int32_t>(m_stats.sent.packets - before.sent.packets);
        interval.fec_packets = static_cast<std::int32_t>(m_stats.fec.packets - before.fec.packets);
    }
    // Runs after get_stats(), which is handed the same structure, so that the limiter's rates are
    // the ones that stay.
    read_packet_rates();
    interval.packet_rate = m_stats.sent.packet_rate;
    return interval;
}

void network_sink::read_packet_rates()
{
    if (!m_limiter) return;
    const limiter::packet_rates rates = m_limiter->get_packet_rates();
    m_stats.sent.packet_rate_limit = rates.limit;
    m_stats.sent.packet_rate = rates.measured;
}

// The losing flag follows each report, while the other two keep their last value until the session
// has settled.
void network_sink::raise_flags(const report_tracker::conditions& conditions, std::int64_t now)
{
    set(conditions.losing, flag_losing);
    // Exactly 10,000 ms after connecting is still too early; 10,001 ms is enough.
    if (m_state != sink_state::connected || m_connect_time == 0 || now - m_connect_time <= settling_time_ms)
        return;
    set(conditions.stalled, flag_stalled);
    set(conditions.over_rate, flag_over_rate);
}

int network_sink::measure_rtt(std::uint32_t echoed_time)
{
    const rtt_meter::reading rtt = m_rtt.measure(echoed_time);
    m_stats.sent.rtt_ms = static_cast<std::uint32_t>(rtt.smallest_ms);
    // Only a fresh sample is passed on; otherwise the reports keep the round trip they had.
    if (rtt.sampled) m_reports.set_rtt(m_stats.sent.rtt_ms);
    // An oversized value is only logged. It is still returned and reaches the limiter.
    if (rtt.current_ms >= rtt_meter::max_rtt_ms) {
        VEMO_LOG(info, general) << "network_sink::handle_keepalive - bad RTT; delta_90khz="
                                << rtt.elapsed_90khz << " msg.time=" << echoed_time
                                << " local=" << rtt.position << " last_ts=" << rtt.last_timestamp
                                << " id=" << get_id() << " stream=" << get_stream();
    }
    return rtt.current_ms;
}

std::uint8_t network_sink::update_limiter(limiter& rate, limiter_report report, congestion_report& congestion)
{
    // Resends are counted since the last keepalive, whether or not they were let through, whereas
    // total_sent below is a running total.
    report.resent = static_cast<int>(m_arq_packets - m_arq_packets_reported);
    report.total_sent = m_stats.sent.packets;
    report.latency_ms = m_latency;
    return rate.update(report, congestion);
}

void network_sink::apply_max_limit(std::uint64_t limit, bool irregular)
{
    // A larger limit is clamped, not cut to its low 32 bits: 4,294,967,296 becomes 4,294,967,295,
    // where a bare cast would make it 0.
    constexpr std::uint64_t highest_cap = std::numeric_limits<std::uint32_t>::max();
    if (m_limiter)
        m_limiter->update_config(irregular, static_cast<std::uint32_t>(std::min(limit, highest_cap)));
}

}  // namespace vemo
