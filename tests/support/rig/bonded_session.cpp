/*
 * Receives one stream over several links and keeps a flow meter and a record for each. Data
 * arrives in a wrapper that is counted for its link, and the packet inside goes on to the common
 * stream handling. Messages about the whole stream are sealed by one shared channel and leave over
 * the link heard last, while each link also gets its own report directly. A link must join()
 * before its datagrams count.
 */
#include "support/rig/bonded_session.h"

#include <algorithm>

namespace vemo::rig {

namespace {

constexpr int flow_before_any_packet = 255;
// A link that is this much quieter than the liveliest gets no retransmission requests.
constexpr auto quiet_link_time = 250ms;

}  // namespace

bytes wrap_control(const peer& link, byte_view packet)
{
    return writer()
        .u8(0)
        .u8(packet_type::bonded_control)
        .u16(0)
        .u32(0)
        .u16(link.ssrc)
        .u16(0)
        .raw(packet)
        .data();
}

bool bonded_session::takes(const connect_request& request) const
{
    // Records of links that have ended count too, so a master that connects again is not taken
    // either.
    const bool second_master =
        request.id == message_id::connect_master && std::ranges::any_of(m_record.links, &link_record::master);
    return !m_record.ended && !second_master && request.stream == m_record.request.stream;
}

void bonded_session::join(peer& from, const connect_request& request, time_point now)
{
    // A link that connects again under the same name and address replaces its old self, and does
    // not count twice.
    drop_links([&](const link& each) {
        return each.record.name == request.user && each.record.from.address == from.address.address;
    });
    // The link keeps a reference to this record, so m_record.links must not move its elements as
    // it grows.
    link_record& record = m_record.links.emplace_back();
    record.from = from.address;
    record.name = request.user;
    record.master = request.id == message_id::connect_master;
    m_links.push_back({.path = from, .record = record, .meter = flow_meter(record.traffic, now)});
    m_links.back().meter.set_flow(flow_before_any_packet);
}

void bonded_session::on_datagram(peer& from, byte_view datagram, time_point now)
{
    const auto via = std::ranges::find(m_links, &from, [](const link& each) { return &each.path; });
    if (via == m_links.end()) return;
    // The link's id is the low 16 bits of its SSRC, at byte 8, where wrap_control() writes it as
    // well.
    const bool has_link_id = reader(datagram, 8).u16() == static_cast<std::uint16_t>(from.ssrc);
    if (type_of(datagram) != packet_type::bonded_data || !has_link_id) {
        ++m_record.malformed;
        return;
    }
    const byte_view packet = unwrapped(datagram);
    const std::uint16_t counter = sequence_of(datagram);
    via->meter.count(type_of(packet), datagram.size());
    // The first packet has no highest number to be extended from, so it serves as its own
    // reference.
    via->meter.observe(extend_sequence(counter, via->meter.highest().value_or(counter)),
                       timestamp_of(datagram), now);
    // Values from the wire are 0 to 7, so the initial 255 cannot be mistaken for one.
    via->meter.set_flow(datagram[10] & 7);
    on_packet(packet, datagram.size(), now);
}

void bonded_session::on_message(peer& from, const control_message& message)
{
    if (message.wrapped)
        session::on_message(from, message);
    else if (message.id == message_id::disconnect)
        leave(from);
}

void bonded_session::leave(peer& from)
{
    drop_links([&](const link& each) { return &each.path == &from; });
}

void bonded_session::drop_links(const std::function<bool(const link&)>& matches)
{
    // The mark goes into the record, which stays in m_record after its link is removed.
    for (link& each : m_links) each.record.ended = matches(each);
    m_links.remove_if([](const link& each) { return each.record.ended; });
}

void bonded_session::send_message(byte_view message, message_kind kind)
{
    send_wrapped(liveliest(), message, kind);
}

void bonded_session::send_report(time_point now)
{
    for (link& each : m_links) {
        report figures = each.meter.take_report(now);
        if (m_options.on_report) m_options.on_report(figures);
        each.path.send_message(figures.encode(), message_kind::request_once);
        // The figures also travel over another link, under this link's name. With a single link
        // there is no other, and send_wrapped() does nothing.
        send_wrapped(liveliest(&each), figures.encode_about(each.record.name), message_kind::notice);
    }
    session::send_report(now);
}

time_point bonded_session::last_heard() const
{
    const link* heard = liveliest();
    return heard ? heard->path.last_heard : stream_session::last_heard();
}

peer* bonded_session::request_path()
{
    std::vector<peer*> candidates;
    for (link& each : m_links) {
        // The liveliest link differs from itself by 0 and so always qualifies; one last heard 250
        // ms before it does not. A set request_via chooses by address alone, however quiet that
        // link is.
        const bool lively = liveliest()->path.last_heard - each.path.last_heard < quiet_link_time;
        if (m_options.request_via.empty() ? lively : each.path.address.address == m_options.request_via)
            candidates.push_back(&each.path);
    }
    // Requests take turns: with three candidates, turn 4 goes to index 1.
    return candidates.empty() ? nullptr : candidates[m_request_turn++ % candidates.size()];
}

const bonded_session::link* bonded_session::liveliest(const link* except) const
{
    const link* best = nullptr;
    // On a tie the link that joined earlier wins.
    for (const link& each : m_links)
        if (&each != except && (!best || each.path.last_heard > best->path.last_heard)) best = &each;
    return best;
}

void bonded_session::send_wrapped(const link* via, byte_view message, message_kind kind)
{
    // Sealing happens only when there is a link to send on, so a dropped message never reaches the
    // channel.
    if (via) via->path.send(wrap_control(via->path, m_channel.seal(message, kind, 0)));
}

}  // namespace vemo::rig
