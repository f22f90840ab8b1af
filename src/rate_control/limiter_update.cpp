// How the limiter turns a receiver report into a new limit.

#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "rate_control/dual_rate_control.h"
#include "rate_control/limiter.h"

namespace vemo {
namespace {

// How long lower packet totals are put down to late reports, counted from the last stored report,
// before they are taken as a restart.
constexpr std::int64_t receiver_restart_ms = 5000;
constexpr std::int64_t min_measurement_ms = 200;
constexpr std::int64_t flowless_settle_ms = 1500;
constexpr std::uint64_t irregular_active_bitrate = 100'000;
constexpr std::uint64_t bits_per_live_packet = 10'632;

// Clamps before narrowing, as a plain cast would wrap a large rate round to a small one.
std::uint32_t saturated(std::uint64_t value)
{
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// A report is stored before it is judged, unless it was overtaken, so one that is ignored further
// down still becomes the base of the next deltas. Only a report that passes every check reaches
// decide, which sets the limit and moves on to the flow id returned here.
std::uint8_t limiter::update(const limiter_report& report, congestion_report& congestion)
{
    if (report.flow != m_expected_flow) {
        VEMO_LOG(debug, general) << "limiter::update - flow=" << report.flow
                                 << " expected=" << int{m_expected_flow} << m_tag;
    }
    // The deltas need the old m_last_report, so they are taken before store_report replaces it.
    report_interval interval{.report = report,
                             .delta = report_deltas::between(m_last_report, report.received),
                             .now_ms = now_ms()};
    store_report(interval);
    measure_send_rate(interval);
    interval.report.flow = effective_flow(interval);

    if (m_options.live && (interval.delta.packets == 0 || report.received.network.bitrate == 0)) {
        // An idle sender keeps its limit but still gets a new flow id. This comes before
        // is_current, so it applies to a report with an old id as well.
        if (is_idle(interval)) {
            advance_flow();
            return m_expected_flow;
        }
        interval.stalled = true;
    }
    if (!is_current(interval)) return m_expected_flow;
    take_samples(interval);

    std::string statistics;
    // With outside congestion the meter does not measure, the minimum interval is not applied and
    // the statistics stay empty.
    if (m_options.external_congestion) {
        interval.levels = congestion;
    } else {
        m_meter.measure(interval);
        // Written before the interval check, so the caller gets fresh levels even from a report
        // that is then skipped.
        congestion = interval.levels;
        statistics = describe(interval);
        if (is_too_soon(interval, statistics)) return m_expected_flow;
    }
    decide(interval, statistics);
    return m_expected_flow;
}

void limiter::store_report(const report_interval& interval)
{
    const receiver_report& received = interval.report.received;
    // Say the stored total is 50,000 and a report brings 200. Within 5 s of the last stored report
    // it is not stored, though update goes on with its negative delta; after that it becomes the
    // new base, and the next deltas count from 200.
    if (received.network.recv < m_last_report.network.recv) {
        // Once, this is a report that was overtaken. When it lasts, the receiver has begun counting anew.
        if (interval.now_ms - m_last_report_ms <= receiver_restart_ms) {
            VEMO_LOG(info, general) << "limiter::update - packets going backwards, old keepalive? prev="
                                    << m_last_report.network.recv << " packets=" << received.network.recv
                                    << m_tag;
            return;
        }
        VEMO_LOG(warning, general) << "limiter::update - packets going backwards. emergency fix. prev="
                                   << m_last_report.network.recv << " packets=" << received.network.recv
                                   << m_tag;
    }
    m_last_report = received;
    m_last_report_ms = interval.now_ms;
    m_meter.forget_last_congestion();
}

void limiter::measure_send_rate(report_interval& interval)
{
    const std::int64_t elapsed_ms = interval.now_ms - m_window.start_ms;
    // A window this short holds too little for a rate, so the limits stand in for it. The check
    // also catches a zero or negative time, which must not reach the division below.
    if (elapsed_ms <= min_measurement_ms) {
        m_send_packet_rate = m_limit;
        interval.send_bitrate = m_targets.bitrate_limit;
        return;
    }
    // A counter below zero would become a huge rate in the cast to unsigned, so it is raised to 0
    // first. 500 packets of 1250 bytes in 2000 ms give 250 packets/s and 2,500,000 bits/s.
    const auto per_second = [elapsed_ms](std::int64_t count) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0) * 1000 / elapsed_ms);
    };
    m_send_packet_rate = saturated(per_second(m_window.sent));
    interval.send_bitrate = per_second(m_window.bytes_sent * 8);
}

std::uint32_t limiter::effective_flow(const report_interval& interval) const
{
    // A receiver that gets no packets cannot learn the new flow id, and would be ignored for ever.
    const std::uint32_t flow = interval.report.flow;
    // The id may be one step behind, counted round from 7 to 0: with 0 expected, a 7 is taken as
    // current but a 6 is not. Once packets arrive, the echoed id counts as it is.
    if (interval.delta.packets != 0 || (flow + 1) % flow_count != m_expected_flow) return flow;
    VEMO_LOG(info, general) << "limiter::update - no packets, faking valid flow control. flow=" << flow
                            << " expected=" << int{m_expected_flow} << " id=" << m_options.id
                            << " << delta_time_90khz=" << interval.delta.time_90khz << " this=" << this;
    return m_expected_flow;
}

bool limiter::is_idle(const report_interval& interval) const
{
    // A steady source is idle only at or below the floor bitrate. An irregular one is also idle up
    // to 100,000 bits/s, however low the floor is.
    const bool active = !m_options.irregular || interval.send_bitrate > irregular_active_bitrate;
    if (active && interval.send_bitrate > m_bitrate_rule.floor_bitrate()) return false;
    VEMO_LOG(info, general) << "limiter::update - no packets - no need to go down, staying. send_bitrate="
                            << interval.send_bitrate << " limit=" << m_targets.bitrate_limit << m_tag;
    return true;
}

// A forced report passes at once, one without a flow id passes by elapsed time, and one with an id
// must match the expected id and have moved on in receiver time.
bool limiter::is_current(const report_interval& interval) const
{
    const limiter_report& report = interval.report;
    if (!report.force && report.flow >= flow_count) {
        // Without a flow id, only time tells that the receiver has seen the effect of the last decision.
        const std::int64_t settle_ms = flowless_settle_ms + report.rtt_ms + report.received.network.jitter;
        // With a round trip of 100 ms and a jitter of 20 the wait is 1620 ms, and it must be
        // exceeded.
        if (interval.now_ms - m_window.start_ms <= settle_ms) return false;
    } else if (!report.force) {
        // A report whose receive time has not passed the stored one carries nothing new. A
        // receive_time of 0 turns this check off, so the flow id alone decides.
        const bool stale = interval.delta.time_90khz <= 0 && report.received.network.receive_time != 0;
        if (report.flow != m_expected_flow || stale) {
            VEMO_LOG(info, general) << "limiter::update ignoring flow id=" << m_options.id
                                    << " flow=" << report.flow << " expected=" << int{m_expected_flow}
                                    << " delta_time_90khz=" << interval.delta.time_90khz << " this=" << this;
            return false;
        }
    }
    VEMO_LOG(debug, general) << "limiter::update got flow=" << report.flow
                             << " expected=" << int{m_expected_flow} << m_tag;
    return true;
}

void limiter::take_samples(report_interval& interval)
{
    const limiter_report& report = interval.report;
    // A report without a flow id adds no round-trip or bitrate sample, even when it is forced; the
    // meter tracks it all the same.
    if (report.flow < flow_count) {
        m_meter.add_rtt_sample(report.rtt_ms);
        if (m_options.live) m_bitrate_rule.add_receive_bitrate(report.received.network.bitrate);
    }
    m_meter.track(interval);
}

// Must run before decide, which changes the targets and the window that the text shows.
std::string limiter::describe(const report_interval& interval) const
{
    const receiver_report& received = interval.report.received;
    const report_deltas& delta = interval.delta;
    const congestion_report& levels = interval.levels;

    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "bitrate_limit=" << m_targets.bitrate_limit << " send_bitrate=" << interval.send_bitrate
         << " sent_packets=" << m_window.sent << " sent_arq=" << m_window.sent_arq
         << " sent_fec=" << m_window.sent_fec << " recv_bitrate=" << received.network.bitrate
         << " recvrate=" << received.network.packet_rate << " overhead=" << m_targets.overhead
         << " dpackets=" << delta.packets << " dfec_packets=" << delta.fec_packets
         << " darq_packets=" << delta.arq_packets << " avg_jitter=" << received.network.average_jitter
         << " rtt_baseline_long=" << m_meter.baseline_rtt_long_ms() << " rtt=" << interval.report.rtt_ms
         << " jitter=" << received.network.jitter << " almost_drops=" << received.arq.almost_dropped
         << " lost=" << delta.lost << " dnet_dropped=" << delta.net_dropped
         << " loss_times_1000=" << interval.loss_times_1000 << " rtt_cong_long=" << interval.rtt_cong_long
         << " prev_jr=" << interval.jitter_ratio << " cong_jr=" << int{levels.jitter_term}
         << " cong_rtt=" << int{levels.rtt_term} << " cong_drp=" << int{levels.loss_term}
         << " congestion=" << int{levels.congestion} << " congested=" << interval.delayed
         << " requests=" << delta.requests << " arq_recovered=" << delta.arq_recovered
         << " fec_recovered=" << delta.fec_recovered << " arq_blocked=" << m_window.arq_blocked
         << " fec_blocked=" << m_window.fec_blocked << " total_sent=" << interval.report.total_sent;
    return text.str();
}

bool limiter::is_too_soon(const report_interval& interval, const std::string& statistics) const
{
    const std::int64_t elapsed_ms = interval.now_ms - m_window.start_ms;
    // The time runs from the last change of the limit. A skipped report has already been stored
    // and sampled, and the flow id stays, so a later report with the same id can still lead to a
    // decision.
    if (elapsed_ms >= m_options.min_update_interval_ms) return false;
    VEMO_LOG(info, general) << "limiter::update skipped " << statistics << m_tag << "  ms=" << elapsed_ms;
    return true;
}

void limiter::decide(const report_interval& interval, const std::string& statistics)
{
    bool congested = false;
    if (m_options.live) {
        congested = decide_live(interval, statistics) == rate_direction::down;
    } else {
        const packet_rate_rule::sender_state sender{
            .limit = m_limit, .send_packet_rate = m_send_packet_rate, .locked = m_lock};
        update_limit(m_packet_rate_rule.next_limit(interval, sender), interval.now_ms);
    }
    // Advances even when the rule held the limit, because the next report has to describe traffic
    // sent after this decision.
    advance_flow();
    if (congested != m_congested) {
        m_congested = congested;
        VEMO_LOG(info, general) << "limiter::update; id=" << m_options.id << " congestion changed to "
                                << congested << " this=" << this;
    }
    notify_listener(interval.delta.lost > 0);
}

rate_direction limiter::decide_live(const report_interval& interval, const std::string& statistics)
{
    // The rule gives its verdict even with a policy attached. It then moves no bitrate, but it
    // still sets m_congested, on which admit_by_policy relies while no ARQ rate is set.
    const rate_direction direction = m_bitrate_rule.judge(interval);
    const std::uint64_t old_bitrate = m_targets.bitrate_limit;
    if (m_policy) {
        consult_policy(interval, statistics);
    } else {
        VEMO_LOG(info, general) << "limiter::update " << statistics << m_tag;
        m_bitrate_rule.apply(direction, interval, m_targets);
    }
    // A live stream is steered in bits, and its packet limit follows from that, rounded to
    // nearest: 5,000,000 bits/s give 470 packets/s.
    const std::uint64_t packet_rate =
        (m_targets.bitrate_limit + bits_per_live_packet / 2) / bits_per_live_packet;
    update_limit(saturated(packet_rate), interval.now_ms);

    const congestion_report& levels = interval.levels;
    VEMO_LOG(info, general) << "limiter::update - live; congestion=" << int{levels.congestion}
                            << " drops=" << int{levels.loss_term} << " jr=" << int{levels.jitter_term}
                            << " rtt=" << int{levels.rtt_term} << " haddrops=" << (interval.delta.lost > 0)
                            << " recvrate=" << interval.report.received.network.bitrate
                            << " dir=" << static_cast<int>(direction) << " old=" << old_bitrate
                            << " new=" << m_targets.bitrate_limit << " irregular=" << m_options.irregular
                            << m_tag;
    return direction;
}

void limiter::consult_policy(const report_interval& interval, const std::string& statistics)
{
    const limiter_report& report = interval.report;
    // The time allowed for one repair: a 60 ms round trip and 30 ms of jitter give 80, so a
    // latency of 400 ms has room for 5. The minimum of 3 keeps the division below away from zero.
    const std::int64_t repair_ms =
        std::max<std::int64_t>(3, report.rtt_ms + 2 * std::int64_t{report.received.network.jitter} / 3);
    const policy_inputs inputs{
        .congestion = interval.levels.congestion,
        .loss_times_1000 = interval.loss_times_1000,
        .latency_over_rtt = static_cast<int>(report.latency_ms / repair_ms),
        .norm_rtt = m_meter.normalized_rtt(report),
        .jitter_ratio = interval.jitter_ratio,
        .receive_bitrate = report.received.network.bitrate,
        .outcome = {.dsrc = interval.delta.source_packets(),
                    .dfec = interval.delta.fec_packets,
                    .dlost = interval.delta.lost,
                    .dtime_90khz = interval.delta.time_90khz},
    };
    const std::string decision = m_policy->get_action(inputs, m_targets);
    // The policy knows only the maximum it was made with, not a cap that the receiver has imposed since.
    m_targets.bitrate_limit = std::min(m_targets.bitrate_limit, m_bitrate_rule.max_bitrate());
    // The rule's own apply is bypassed on this path, so it has to be told here when the decision
    // fell.
    m_bitrate_rule.note_decision(interval.now_ms);
    VEMO_LOG(info, general) << "limiter::update " << statistics << decision
                            << " latency=" << report.latency_ms << " interval=" << repair_ms
                            << " recv_delta_time_90khz=" << interval.delta.time_90khz << m_tag;
}

}  // namespace vemo
