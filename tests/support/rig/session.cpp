#include "support/rig/session.h"

#include <algorithm>

namespace vemo::rig {

namespace {

constexpr std::size_t most_per_request = 300;
// Answers come within a round trip or not at all; these are many round trips of reports.
constexpr std::size_t reports_timed = 16;

}  // namespace

session::session(const context& setup, std::uint32_t report_id)
    : m_options(setup.options),
      m_record(setup.record),
      m_sender(setup.sender),
      m_meter(setup.record.traffic, setup.now),
      m_order([this](std::int64_t sequence, byte_view packet) { deliver(sequence, packet); }),
      m_reported_at(setup.now),
      m_report_id(report_id)
{}

void session::on_message(peer& /*from*/, const control_message& message)
{
    if (message.is_reply()) {
        if (message.id != m_report_id) return;
        m_record.sender = sender_statistics::decode(message.data);
        ++m_record.reports_answered;
        // An answer names its report. Timed from the newest one instead, an answer that crosses a later
        // report on the way would make the round trip look as short as the time between the two.
        if (const auto left = m_reports_left.find(message.sequence); left != m_reports_left.end()) {
            note_round_trip(message.time - left->second);
            m_reports_left.erase(left);
        }
    } else if (message.id == message_id::disconnect) {
        m_record.disconnect_reason = reader(message.data, 14).u32();
        end();
    } else if (message.id == message_id::add_stream) {
        m_record.added_streams.push_back(added_stream::decode(message.data));
    } else if (message.id == message_id::custom) {
        if (auto rtmp = rtmp_message::decode(message.data))
            m_record.rtmp_messages.push_back(std::move(*rtmp));
    }
}

void session::tick(time_point now, bool /*probe_tail*/)
{
    if (m_options.gone_after > 0s && now - last_heard() >= m_options.gone_after) {
        // A stream that ends so was never told to have ended, and may have lost what came last.
        if (!m_record.request.upload) m_record.tail_checked = false;
        m_record.sender_gone = true;
        return end();
    }
    if (m_options.report_interval > 0s && now - m_reported_at >= m_options.report_interval) send_report(now);
}

void session::leave(peer& /*from*/)
{
    end();
}

void session::send_message(byte_view message, message_kind kind)
{
    m_sender.send_message(message, kind);
}

void session::send_report(time_point now)
{
    // Each number up to the newest was either a first transmission that came in time, or one of these. Thus
    // the packets that were repaired count as dropped however late their first transmissions came, and those
    // at the end of the stream, beyond the newest first transmission, count too. The count only grows, so a
    // missing one that comes later as a first transmission counts as recovered: dropped ones that are
    // neither recovered nor lost are the ones still missing, which the sender waits for.
    const std::uint64_t recovered = m_record.resend_recovered + m_record.late_recovered;
    const std::uint64_t repaired = recovered + m_record.fec_recovered;
    report figures = m_meter.take_report(now, repaired + m_record.lost + m_order.missing());
    m_order.note_counted();
    figures.duplicates = m_record.duplicates;
    figures.resend_recovered = recovered;
    figures.fec_recovered = m_record.fec_recovered;
    figures.lost = m_record.lost;
    figures.requests = m_record.requests;
    if (m_record.request.upload) figures.last_good = static_cast<std::uint32_t>(m_order.next());
    if (m_options.on_report) m_options.on_report(figures);

    send_message(figures.encode(m_report_id), message_kind::request_once);
    m_reports_left[last_report_number()] = now;
    if (m_reports_left.size() > reports_timed) m_reports_left.erase(m_reports_left.begin());
    m_record.last_report = figures;
    ++m_record.reports_sent;
    m_reported_at = now;
}

// The first sample replaces the guess, which may be far off a long path.
void session::note_round_trip(duration sample)
{
    m_round_trip = m_round_trip_sampled ? (m_round_trip * 3 + sample) / 4 : sample;
    m_least_round_trip = std::min(m_least_round_trip.value_or(sample), sample);
    m_round_trip_sampled = true;
}

void session::send_requests(std::span<const std::int64_t> sequences)
{
    for (std::size_t i = 0; i < sequences.size(); i += most_per_request)
        send_request(sequences.subspan(i, std::min(most_per_request, sequences.size() - i)));
}

void session::end()
{
    // An upload's data is of no use beyond its first hole.
    if (!m_record.request.upload) m_record.lost += m_order.give_up(time_point::max(), 0);
    m_record.ended = true;
}

void session::accept(std::int64_t sequence, byte_view packet, std::size_t size, time_point now)
{
    const int type = type_of(packet);
    m_meter.count(type, size);
    if (!is_resend(type))
        m_meter.observe(sequence, timestamp_of(packet), now);
    else if (const auto sample = m_order.time_since_only_request(sequence, now))
        note_round_trip(*sample);

    const bool counted_missing = !is_resend(type) && m_order.counted_missing(sequence);
    if (!m_order.insert(sequence, packet, now))
        ++m_record.duplicates;
    else if (is_resend(type))
        ++m_record.resend_recovered;
    else if (counted_missing)
        ++m_record.late_recovered;
}

void session::request_missing(time_point now, duration reorder_time)
{
    const std::vector<std::int64_t> due = m_order.take_due_requests(now, reorder_time, m_round_trip);
    m_record.requests += due.size();
    send_requests(due);
}

void session::keep_payload(int index, byte_view payload)
{
    ++m_record.delivered;
    m_record.payload_bytes += payload.size();
    if (m_options.keeps != keep::counts) m_record.digest.add(payload);
    if (m_options.keeps == keep::everything)
        m_record.payload[index].insert(m_record.payload[index].end(), payload.begin(), payload.end());
    if (m_options.on_payload) m_options.on_payload(index, payload);
}

writer session::request_header(std::uint32_t ssrc, std::size_t count)
{
    return writer().u8(0).u8(packet_type::resend).u16(0).u32(0).u32(ssrc).u16(count).u16(0);
}

}  // namespace vemo::rig
