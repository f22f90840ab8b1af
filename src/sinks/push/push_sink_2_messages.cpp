// The server's and the peer's messages that a push session handles differently from other sinks.

#include "sinks/push/push_sink_2.h"

#include "core/common/protocol/session_messages.h"
#include "core/common/runtime/logger.h"

namespace vemo {

buffer_handle push_sink_2::on_nelt_message(const buffer_handle& packet)
{
    sink_lock lock(m_mutex);
    register_host();
    const auto header = read_request_header(packet);
    if (!header || !is_running() || m_stopped) return {};

    const byte_view message = message_of(packet);
    switch (header->id) {
    case V2_KEEP_ALIVE_2:
        if (m_p2p.channel && m_p2p.connected) return answer_idle_keepalive(*header);
        break;
    case V2_DISCONNECT:
        if (static_cast<status_code>(disconnect_msg::decode(message).reason) != status_code::p2p_error) break;
        handle_p2p_abort();
        return {};
    case V2_P2P_TARGET: return answer_p2p_target(message);
    case V2_P2P_KEEP_ALIVE: return answer_p2p_keepalive(lock, message);
    case V2_CONFIG_MAX_LIMIT: return answer_max_limit(message);
    case V2_REFLECTOR_CONFIG:
        VEMO_LOG(warning, general)
            << "push_sink_2::on_nelt_message V2_REFLECTOR_CONFIG unsupported message this=" << this;
        return {};
    default: break;
    }
    lock.unlock();
    return network_sink::on_nelt_message(packet);
}

buffer_handle push_sink_2::get_reply_buffer(const char* message_name)
{
    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(warning, general) << "push_sink_2::on_nelt_message - " << message_name
                                   << " - NO BUFFERS!! this=" << this;
    }
    return packet;
}

// While the peer gets the media the server sees none, so its report must not reach the limiter.
buffer_handle push_sink_2::answer_idle_keepalive(const nelt_msg_header& header)
{
    buffer_handle packet = get_reply_buffer("V2_KEEP_ALIVE_2");
    const keep_alive_2_reply reply{.sent = m_stats.sent,
                                   .arq = m_stats.arq,
                                   .fec = m_stats.fec,
                                   .with_extension = has_extended_records(header.build)};
    return write_message(packet, reply) ? packet : buffer_handle{};
}

buffer_handle push_sink_2::answer_p2p_target(byte_view message)
{
    buffer_handle packet = get_reply_buffer("V2_P2P_TARGET");
    if (!write_message(packet, status_reply{V2_P2P_TARGET})) return {};

    const auto target = p2p_target_msg::decode(message);
    m_p2p.broadcast_port = target.has_broadcast_port ? target.broadcast_port : 0;
    configure_p2p_target(target.host, target.port, target.ssrc, target.fec);
    return packet;
}

buffer_handle push_sink_2::answer_p2p_keepalive(sink_lock& lock, byte_view message)
{
    if (m_state != sink_state::connected) {
        VEMO_LOG(warning, general) << "push_sink_2::on_nelt_message id = " << get_id()
                                   << " V2_P2P_KEEP_ALIVE while not connected. ignored this=" << this;
        return {};
    }
    buffer_handle packet = get_reply_buffer("V2_P2P_KEEP_ALIVE");
    if (!packet) return {};

    m_p2p.connected = true;
    keep_alive_2_reply reply{.id = V2_P2P_KEEP_ALIVE};
    handle_keepalive(keep_alive_2_msg::decode(message), reply);
    // This is how the server learns that the peer has the stream.
    send_connect_msg(lock, true);
    return write_message(packet, reply) ? packet : buffer_handle{};
}

buffer_handle push_sink_2::answer_max_limit(byte_view message)
{
    apply_max_limit(config_max_limit_msg::decode(message).limit, m_irregular);
    buffer_handle packet = get_reply_buffer("V2_CONFIG_MAX_LIMIT");
    return write_message(packet, status_reply{V2_CONFIG_MAX_LIMIT}) ? packet : buffer_handle{};
}

void push_sink_2::handle_p2p_abort()
{
    if (m_state != sink_state::connected) return;
    VEMO_LOG(info, general) << "push_sink_2::on_nelt_message V2_DISCONNECT(p2p abort) id = " << get_id()
                            << " this=" << this;
    m_suppress_ready = true;
    restart_soon();
}

}  // namespace vemo
