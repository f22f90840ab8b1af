#include "support/rig/upload_session.h"

namespace vemo::rig {

namespace {

constexpr std::uint16_t last_packet_bit = 0x0100;
constexpr int flow_shift = 11;
constexpr std::size_t file_word_size = 2;
constexpr std::int64_t largest_window = 900'000;
constexpr auto acknowledge_interval = 50ms;
// A sender that has nothing more to send still sends a last packet again each second, and answers reports.
constexpr auto quiet_sender = 2s;

}  // namespace

upload_session::upload_session(const context& setup, const upload_reply& granted)
    : session(setup), m_granted(granted)
{
    m_record.upload_offset = granted.start_offset;
    m_meter.start_at(0);
}

std::int64_t upload_session::sequence_of_upload(byte_view packet) const
{
    const std::int64_t top_bits = m_sender.ssrc > 0xffffff ? 0 : packet[11] & 0x3f;
    return sequence_of(packet) | packet[0] << 16 | (packet[1] >> 7) << 24 | (packet[7] >> 7) << 25 |
           top_bits << 26;
}

void upload_session::on_datagram(peer& from, byte_view datagram, time_point now)
{
    const int type = type_of(datagram);
    if ((type != packet_type::upload && type != packet_type::resend) ||
        datagram.size() < header_size + file_word_size ||
        reader(datagram, 8).number(3) != (from.ssrc & 0xffffff) ||
        sequence_of_upload(datagram) > m_order.next() + largest_window) {
        ++m_record.malformed;
        return;
    }
    m_meter.set_flow(reader(datagram, header_size).u16() >> flow_shift & 7);
    accept(sequence_of_upload(datagram), datagram, datagram.size(), now);
}

void upload_session::deliver(std::int64_t sequence, byte_view packet)
{
    if (m_verdict) return;
    reader in(packet, header_size);
    const bool last = in.u16() & last_packet_bit;
    const byte_view data = in.rest();
    // A packet's place in the file follows from its number, so only the last one with data may be short.
    if (data.size() > m_granted.payload_size || (m_saw_short_packet && !data.empty())) ++m_record.malformed;
    m_saw_short_packet |= data.size() < m_granted.payload_size;
    if (m_options.keeps == keep::everything)
        m_record.packets.push_back(
            {.sequence = sequence, .timestamp = timestamp_of(packet), .size = data.size()});
    keep_payload(0, data);
    if (!last) return;
    m_record.tail_checked = true;

    const std::int64_t announced = m_record.request.upload->size;
    const auto received = static_cast<std::int64_t>(m_granted.start_offset + m_record.payload_bytes);
    m_record.upload_complete = m_record.malformed == 0 && (announced < 0 || announced == received);
    m_verdict =
        m_record.upload_complete ? disconnect_reason::end_of_file : disconnect_reason::remote_file_error;
}

void upload_session::tick(time_point now, bool probe_tail)
{
    if (m_options.request_resends && !m_verdict) request_missing(now, m_options.reorder_time);
    session::tick(now, probe_tail);
    if (now - m_acknowledged_at < acknowledge_interval) return;
    m_acknowledged_at = now;

    // The verdict is a notice, which may get lost, so it is repeated until the sender falls quiet: then it
    // has heard it, and the upload is over.
    if (m_verdict && m_options.confirm_upload) {
        if (now - m_sender.last_heard < quiet_sender)
            send_message(make_disconnect(*m_verdict), message_kind::notice);
        else
            end();
    } else if (!m_verdict && m_options.request_resends && m_order.next() > 0) {
        send_request({});
    }
}

void upload_session::send_request(std::span<const std::int64_t> sequences)
{
    writer out = request_header(m_sender.ssrc, sequences.size());
    for (const std::int64_t sequence : sequences) out.u32(sequence);
    m_sender.send(out.u32(m_order.next()).data());
}

}  // namespace vemo::rig
