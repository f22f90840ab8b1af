// What a bonded link sends. Every datagram starts with a wrapper, which has the layout of a media header with
// a short stream id: the link's own packet counter, time, stream id and flow id. From these the receiver
// measures each link apart from the stream. Nothing here allocates.

#include "sinks/bonded/push_sink_bonded_link.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/protocol/media_header.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"
#include "reliability/arq/qos_send_filter.h"

namespace vemo {

namespace {

constexpr int media_weight = 1;
constexpr int repair_weight = 2;

}  // namespace

bool push_sink_bonded_link::offer_packet(const bonded_packet& packet, offer_kind kind)
{
    const sink_lock lock(m_mutex);
    if (m_state != sink_state::connected || !m_send_filter) return false;
    if (packet.is_fec()) return send_fec(packet.payload);

    m_offer = kind;
    const bool sent = m_send_filter->put(packet.header, packet.payload, packet.sequence, packet.timestamp);
    if (sent) count_sent_bytes((packet.extra ? packet.extra : packet.payload).size());
    return sent;
}

send_result push_sink_bonded_link::send_qos_packet(const buffer_handle& header, const buffer_handle& payload,
                                                   bool resend, const send_options&)
{
    if (!header) return send_qos_packet(fragment_list(payload, {}), resend, {});
    return send_qos_packet_2(
        {.header = header.data(), .size = header.size() + payload.size(), .resend = resend},
        [&] { return m_send_recv->send_message_3(m_wrapper, header, payload); });
}

send_result push_sink_bonded_link::send_qos_packet(const fragment_list& packet, bool resend,
                                                   const send_options&)
{
    return send_qos_packet_2(
        {.header = packet.front().data(), .size = packet.total(), .resend = resend},
        [&] { return m_send_recv->send_message_list(fragment_list(m_wrapper, packet)); });
}

// A FEC packet is never resent, so it passes the filter by. To the limiter it is repair traffic of both
// kinds.
bool push_sink_bonded_link::send_fec(const buffer_handle& packet)
{
    const send_result result =
        send_qos_packet_2({.header = packet.data(), .size = packet.size(), .resend = true, .fec = true},
                          [&] { return m_send_recv->send_message(m_wrapper, packet); });
    if (result == send_result::sent) m_send_filter->add_sent(1, packet.size());
    return result == send_result::sent;
}

template <class Transmit>
send_result push_sink_bonded_link::send_qos_packet_2(const outgoing_packet& packet, Transmit transmit)
{
    // A resend belongs to no offer.
    const offer_kind kind = packet.resend ? offer_kind::first : m_offer;
    if (kind == offer_kind::follow_up) {
        log_send("packet skipped by parameter.");
        return send_result::refused;
    }
    if (!m_send_recv || !m_limiter) return send_result::failed;

    const limiter::packet counted{static_cast<int>(packet_header_size + packet.size), packet.resend,
                                  packet.fec};
    if (m_limiter->can_send(counted, packet.resend ? repair_weight : media_weight) !=
        limiter::admission::granted) {
        if (kind != offer_kind::forced) {
            log_send("packet skipped by limiter.");
            return send_result::refused;
        }
        m_limiter->count_sent(counted);
    }

    // The FEC covers the header too, so it must read the same on whichever link it travels.
    media_header::set_stream_id(packet.header, 0);
    const std::int64_t now = now_90khz();
    const auto time = static_cast<std::uint32_t>(now);
    media_header{.type = packet_type::bonded_data,
                 .sequence = m_packet_counter,
                 .timestamp = time,
                 .stream_id = m_ssrc,
                 .flow_id = flow_id()}
        .write(m_wrapper.data());

    if (!transmit()) {
        m_limiter->uncount_sent(counted);
        log_send("send failed");
        return send_result::failed;
    }
    if (packet.resend && !packet.fec) ++m_arq_sent;
    ++m_packet_counter;
    m_rtt.on_sent(time, now);
    log_send("send succeeded");
    return send_result::sent;
}

void push_sink_bonded_link::log_send(const char* outcome) const
{
    VEMO_LOG(debug, general) << "push_sink_bonded_link::send_qos_packet_2 - " << outcome
                             << " id: " << get_id() << " stream: " << get_stream();
}

bool push_sink_bonded_link::send_control_wrapped(const buffer_handle& first, const buffer_handle& second)
{
    const sink_lock lock(m_mutex);
    return prepare_control_wrapper() && m_send_recv->send_message_3(m_wrapper, first, second);
}

bool push_sink_bonded_link::send_control_list_wrapped(const fragment_list& packet)
{
    const sink_lock lock(m_mutex);
    return prepare_control_wrapper() && m_send_recv->send_message_list(fragment_list(m_wrapper, packet));
}

// False when the link has no session to send on.
bool push_sink_bonded_link::prepare_control_wrapper()
{
    media_header{.type = packet_type::bonded_control,
                 .timestamp = static_cast<std::uint32_t>(now_90khz()),
                 .stream_id = m_ssrc}
        .write(m_wrapper.data());
    return m_send_recv != nullptr;
}

}  // namespace vemo
