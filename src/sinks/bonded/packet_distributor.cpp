#include "sinks/bonded/packet_distributor.h"

#include "core/common/runtime/logger.h"

#include <algorithm>

namespace vemo {

namespace {
constexpr std::uint64_t credit_per_byte = 10'000;
}

void packet_distributor::set_links(const std::vector<distribution_link*>& links)
{
    m_slots.clear();
    for (distribution_link* link : links) m_slots.push_back({.link = link});
    m_cursor = 0;
}

void packet_distributor::reset_force_credits()
{
    for (slot& each : m_slots) each.force_credit = 0;
}

bool packet_distributor::send_packet(const bonded_packet& packet)
{
    if (m_slots.empty()) {
        if (!packet.is_fec()) keep_pending(packet);
        return false;
    }
    store_pending_packets();

    const bool sent_by_regular = offer_round(packet, false, false);
    bool sent = offer_round(packet, true, sent_by_regular);
    // Spilling FEC onto a backup link uses up nobody's turn.
    if (packet.is_fec() && sent && !sent_by_regular) return true;

    // Live media cannot wait for room.
    if (!sent && !packet.is_fec()) {
        force(packet);
        sent = true;
    }
    advance_cursor();
    return sent;
}

void packet_distributor::keep_pending(const bonded_packet& packet)
{
    if (m_pending_packets.size() == max_pending_packets) m_pending_packets.pop_front();
    m_pending_packets.push_back(packet);
}

// Sent in one burst they would swamp a link that has only just come up. The receiver asks for those that are
// still of use to it.
void packet_distributor::store_pending_packets()
{
    for (; !m_pending_packets.empty(); m_pending_packets.pop_front()) {
        for (const slot& each : m_slots)
            each.link->offer_packet(m_pending_packets.front(), offer_kind::follow_up);
    }
}

// Goes once round the links of one kind and returns whether the packet has been sent by now. The cursor is
// left at a regular link that sent it.
bool packet_distributor::offer_round(const bonded_packet& packet, bool to_backups, bool sent)
{
    const std::size_t start = m_cursor;
    for (std::size_t step = 0; step < m_slots.size() && !(sent && packet.is_fec()); ++step) {
        const std::size_t index = (start + step) % m_slots.size();
        distribution_link& link = *m_slots[index].link;
        if (link.is_backup() != to_backups) continue;

        const bool sent_here = link.offer_packet(packet, sent ? offer_kind::follow_up : offer_kind::first);
        VEMO_LOG(debug, general) << "push_sink_bonded::send_packet - sending packet fec: " << packet.is_fec()
                                 << " previously sent: " << sent << " send ok: " << sent_here
                                 << " bitrate limit: " << link.bitrate_limit() << " via: " << link.link_id()
                                 << " stream: " << m_stream;
        if (sent_here && !to_backups) m_cursor = index;
        sent |= sent_here;
    }
    return sent;
}

void packet_distributor::force(const bonded_packet& packet)
{
    const std::uint64_t cost =
        (std::uint64_t{packet.header.capacity()} + packet.payload.capacity()) * credit_per_byte;
    add_force_credits(cost);

    const auto chosen = std::ranges::max_element(m_slots, {}, &slot::force_credit);
    m_cursor = static_cast<std::size_t>(chosen - m_slots.begin());
    VEMO_LOG(debug, general) << "push_sink_bonded::send_packet - force sending packet. bitrate limit: "
                             << chosen->link->bitrate_limit() << " via: " << chosen->link->link_id()
                             << " stream: " << m_stream;
    chosen->link->offer_packet(packet, offer_kind::forced);
    chosen->force_credit -= static_cast<std::int64_t>(cost);
}

void packet_distributor::add_force_credits(std::uint64_t cost)
{
    std::uint64_t total_limit = 0;
    for (const slot& each : m_slots) total_limit += each.link->bitrate_limit();
    if (total_limit == 0) return;
    for (slot& each : m_slots)
        each.force_credit += static_cast<std::int64_t>(cost * each.link->bitrate_limit() / total_limit);
}

}  // namespace vemo
