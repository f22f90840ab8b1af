/*
 * Keeps sent packets in a ring indexed by the low bits of their sequence number and resends them
 * on request. `store` first evicts by age, then clears the slot and fills it; `store_fragments`
 * does the same and puts the payload into a parallel list. `handle_retransmission_request` takes
 * the sequence numbers out of a request and gives each to `answer`, which asks the derived class
 * whether a repeated resend is due. Resend history lives in the slot and ends with the packet.
 */
#include "reliability/arq/retransmission_buffer.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"

namespace vemo {

uint64_t retransmission_buffer::max_store_for(uint32_t latency_ms, int max_packet_rate)
{
    constexpr uint32_t longest_margin_ms = 500;
    // The margin equals the latency but is at most 500 ms: a latency of 200 keeps 400 ms, which at
    // 1000 packets per second makes 401 packets, and a latency of 4004 keeps 4504 ms.
    const uint64_t kept_ms = uint64_t{latency_ms} + std::min(latency_ms, longest_margin_ms);
    return static_cast<uint64_t>(std::max(max_packet_rate, 0)) * kept_ms / 1000 + 1;
}

retransmission_buffer::retransmission_buffer(retransmission_handler& handler, const options& options,
                                             const sequence_format& format)
    : m_handler(handler),
      m_format(format),
      m_ring(format.ring_size),
      m_fragments(options.fragment_lists ? format.ring_size : 0),
      m_max_store(max_store_for(options.latency_ms, options.max_packet_rate))
{
    VEMO_LOG(info, data_path) << "retransmission_buffer::retransmission_buffer - max_store=" << m_max_store
                              << " objects=" << m_live.count() << " this = " << this;
}

retransmission_buffer::~retransmission_buffer()
{
    VEMO_LOG(info, data_path) << "retransmission_buffer::~retransmission_buffer - objects=" << m_live.others()
                              << " this=" << this;
}

std::pair<const buffer_handle&, const buffer_handle&>
retransmission_buffer::store(buffer_handle header, buffer_handle payload, uint32_t sequence)
{
    const uint32_t slot = slot_of(sequence);
    evict_for(slot);
    // Clears the resend history and any fragments of the slot's former packet, which the new one
    // would otherwise inherit.
    release(slot);
    entry& kept = m_ring[slot];
    kept.header = std::move(header);
    kept.payload = std::move(payload);
    return {kept.header, kept.payload};
}

void retransmission_buffer::store_fragments(const buffer_handle& header, const fragment_list& payload,
                                            uint32_t sequence)
{
    m_fragments.resize(m_ring.size());
    store(header, {}, sequence);
    // Must follow `store`, which clears this slot's fragments.
    m_fragments[slot_of(sequence)] = payload;
}

void retransmission_buffer::handle_retransmission_request(byte_view datagram)
{
    if (m_stopped) return;

    arq_request request(datagram, m_format.entry_size);
    if (request.state() == arq_request::status::fragment) {
        VEMO_LOG(warning, data_path) << m_format.log_prefix << "fragment; size=" << request.body_size()
                                     << " this=" << this;
    } else if (request.state() == arq_request::status::broken) {
        VEMO_LOG(warning, data_path) << m_format.log_prefix << "broken request; size=" << request.body_size()
                                     << " count=" << request.count() << " this=" << this;
    }

    // One time serves the whole request, so a sequence number listed twice has an age of 0 the
    // second time.
    const uint32_t now = now_ms32();
    while (const auto sequence = request.next()) answer(*sequence, now);
}

void retransmission_buffer::change_max_store(uint32_t latency_ms, int max_packet_rate)
{
    m_max_store = max_store_for(latency_ms, max_packet_rate);
    VEMO_LOG(info, data_path) << "retransmission_buffer::change_max_store - max_store=" << m_max_store
                              << " this=" << this;
}

arq_stats retransmission_buffer::get_stats() const
{
    arq_stats stats = m_stats;
    // Congestion comes from the link state, so `reset_stats` does not clear it.
    stats.congestion = m_link.congestion;
    return stats;
}

bool retransmission_buffer::is_occupied(uint32_t slot) const
{
    return m_ring[slot].payload || (!m_fragments.empty() && !m_fragments[slot].empty());
}

void retransmission_buffer::release(uint32_t slot)
{
    m_ring[slot] = {};
    if (!m_fragments.empty()) m_fragments[slot].clear();
}

// One packet out for one packet in keeps the cost of sending even. The empty slots that a gap in the sequence
// leaves are stepped over and do not count.
void retransmission_buffer::evict_for(uint32_t newest_slot)
{
    if (!m_oldest) m_oldest = newest_slot;

    bool evicted = false;
    // The distance is taken modulo the ring size and so survives the wrap of sequence numbers.
    // With a limit of 3, the oldest at 10 and the newest at 13, slot 10 is released and 11 becomes
    // the oldest. After the limit is lowered, each call still releases at most one stored packet.
    while (!evicted && slot_of(newest_slot - *m_oldest) >= m_max_store) {
        evicted = is_occupied(*m_oldest);
        if (evicted) release(*m_oldest);
        m_oldest = slot_of(*m_oldest + 1);
    }
}

void retransmission_buffer::answer(uint32_t sequence, uint32_t now)
{
    const uint32_t slot = slot_of(sequence);
    if (!is_occupied(slot)) {
        ++m_stats.not_stored;
        VEMO_LOG(warning, data_path) << m_format.log_prefix << "not stored; seq=" << sequence
                                     << " this=" << this;
        return;
    }
    // A number beyond the ring shares a slot with a smaller one: in a ring of 0x10000, 0x10005
    // falls on slot 5 and must not be answered with packet 5.
    if (slot != sequence) {
        ++m_stats.ignored;
        VEMO_LOG(warning, data_path)
            << "vemo_retransmission_buffer::handle_retransmission_request - sequence error; stored=" << slot
            << " requested=" << sequence << " this=" << this;
        return;
    }

    entry& stored = m_ring[slot];
    resend_history& resends = stored.resends;
    // The first resend is never refused. The unsigned difference stays right when the millisecond
    // clock wraps.
    if (resends.count != 0 && !may_resend_again(now - resends.last_time_ms, resends.count)) {
        ++m_stats.ignored;
        return log_too_soon(sequence, resends.count);
    }

    if (stored.payload)
        m_handler.resend_packet(stored.header, stored.payload, now);
    else
        m_handler.resend_fragments(stored.header, m_fragments[slot], now);
    resends.last_time_ms = now;
    // Wrapping to 0 would make the packet look as if it had never been resent and skip the age
    // check.
    if (resends.count < UINT8_MAX) ++resends.count;
    ++m_stats.resent;
}

}  // namespace vemo
