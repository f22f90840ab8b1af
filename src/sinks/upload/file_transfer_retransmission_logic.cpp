/*
 * Holds the sequence numbers an upload must send again and sends them through the owner, lowest
 * number first. An entry gets in by `request`, with a number only, or by `add`, with its packet;
 * `work` takes the entries in turn, has `fetch` read a missing packet through the provider, stamps
 * a fresh header and hands the packet over. The stream id and the provider have to be set before
 * the first `work`.
 */
#include "sinks/upload/file_transfer_retransmission_logic.h"

#include "core/common/runtime/logger.h"
#include "reliability/arq/progressive_packet_format.h"
#include "sinks/upload/file_packet.h"

namespace vemo {

file_transfer_retransmission_logic::file_transfer_retransmission_logic(resend_sender& owner, std::string name)
    : m_owner(owner), m_name(std::move(name))
{}

bool file_transfer_retransmission_logic::request(std::uint32_t sequence)
{
    VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::request - retransmit; seq=" << sequence
                             << " id=" << m_name;
    return enqueue(sequence, {});
}

bool file_transfer_retransmission_logic::add(const buffer_handle& header, const buffer_handle& packet)
{
    // The number is read from the packet's own header, which is at the front of `packet` when no
    // separate header is given.
    const std::uint32_t sequence =
        progressive_packet_format::sequence_of((header ? header : packet).data(), m_stream_id);
    VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::add - seq=" << sequence
                             << " id=" << m_name;
    return enqueue(sequence, {.ok = true, .header = header, .packet = packet});
}

bool file_transfer_retransmission_logic::enqueue(std::uint32_t sequence, late_data data)
{
    // The first entry for a number stays: a request does not displace a queued packet, nor a
    // packet a request. A full queue answers false too.
    return m_queue.size() < max_queued && m_queue.try_emplace(sequence, std::move(data)).second;
}

bool file_transfer_retransmission_logic::work(std::uint32_t timestamp, std::uint8_t flow)
{
    if (m_queue.empty()) return true;
    VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::work - has_ready_retransmits; size="
                             << m_queue.size() << " id=" << m_name;

    int count = 0;
    for (; !m_queue.empty(); ++count) {
        const auto first = m_queue.begin();
        const std::uint32_t sequence = first->first;
        const late_data& data = first->second.ok ? first->second : fetch(sequence);
        // The dropped entry ends the round. The entries behind it stay for the next call, and new
        // data wait until then.
        if (!data.ok) {
            VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::work - buffer not found. id="
                                     << m_name;
            m_queue.erase(first);
            return false;
        }

        // Written anew on each attempt, so a packet that was refused before goes out with the
        // current timestamp and flow.
        write_header(data, sequence, timestamp, flow);
        if (!m_owner.send_resend(data.header, data.packet)) {
            VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::work - retransmited; count="
                                     << count << " seq=" << sequence << " id=" << m_name;
            return false;
        }
        VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::work - retransmited seq=" << sequence
                                 << " id=" << m_name;
        m_queue.erase(first);
        m_fetched = {};
    }
    VEMO_LOG(debug, general) << "file_transfer_retransmission_logic::work - retransmited all; count=" << count
                             << " left=" << m_queue.size() << " id=" << m_name;
    return true;
}

const late_data& file_transfer_retransmission_logic::fetch(std::uint32_t sequence)
{
    // After a refusal the packet is still here, and the next round does not read the file again.
    if (m_fetched.ok && m_fetched_sequence == sequence) return m_fetched;

    // Let go before the provider is asked, so that this buffer is free when the provider needs
    // one.
    m_fetched = {};
    m_fetched_sequence = sequence;
    if (m_provider) {
        m_fetched = m_provider->give_late_data(sequence);
    } else {
        VEMO_LOG(warning, general) << "file_transfer_retransmission_logic::work - late provier not set. id="
                                   << m_name;
    }
    return m_fetched;
}

void file_transfer_retransmission_logic::write_header(const late_data& data, std::uint32_t sequence,
                                                      std::uint32_t timestamp, std::uint8_t flow) const
{
    const buffer_handle& first = data.header ? data.header : data.packet;
    progressive_packet_format::write_header(first.data(), sequence, timestamp, m_stream_id,
                                            packet_type::resend);
    // The flow word follows the header directly. A separate header of exactly `packet_header_size`
    // bytes leaves it at the start of `packet`; a longer first buffer contains it.
    const bool word_is_in_first = first.size() > packet_header_size;
    file_packet::set_flow(word_is_in_first ? first.data() + packet_header_size : data.packet.data(), flow);
}

}  // namespace vemo
