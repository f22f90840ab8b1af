// The server's replies, which take a push session from connecting to connected, elsewhere, or to its end.

#include "sinks/push/push_sink_2.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/runtime/logger.h"

namespace vemo {

namespace {

constexpr version_info first_version_with_custom_mtu{1, 13, 0, 33000};
constexpr version_info first_version_with_fec_t{1, 7, 1, 14600};
constexpr std::uint16_t build_without_fec = 10971;
constexpr std::uint32_t standard_mtu = 1500;

/// Servers that send a session round in circles would otherwise keep its opener waiting for ever.
constexpr int max_redirects = 16;

status_code status_of_refusal(protocol_result result)
{
    switch (result) {
    case PROTOCOL_PID_ERROR:
    case PROTOCOL_NOT_SUPPORTED_ERROR: return status_code::protocol;
    case PROTOCOL_SERVER_FULL_ERROR:
    case PROTOCOL_BUSY_ERROR: return status_code::full;
    case PROTOCOL_ALREADY_CONNECTED: return status_code::rejected;
    case PROTOCOL_AUTHENTICATION_ERROR: return status_code::authentication;
    default: return status_code::unknown;
    }
}

}  // namespace

void push_sink_2::on_nelt_reply(const buffer_handle& packet)
{
    sink_lock lock(m_mutex);
    register_host();
    const auto header = read_reply_header(packet);
    if (!header || !is_running() || !m_send_recv) return;

    const bool connecting = m_state == sink_state::connecting;
    if (is_connect_message(header->id)) {
        if (connecting) handle_connect_reply(lock, message_of(packet));
        return;
    }
    switch (header->id) {
    case V2_KEY_EXCHANGE:
        if (connecting) handle_key_exchange_reply(message_of(packet));
        break;
    case V2_PORT_TEST_NEW: handle_port_test_reply(lock); break;
    case V2_P2P_BROADCAST:
    case V2_ADD_MULTIPLEXED_STREAM: break;
    case V2_REFLECTOR_CONFIG:
        VEMO_LOG(warning, general) << "push_sink_2::on_nelt_reply V2_REFLECTOR_CONFIG alias="
                                   << m_settings.alias << " failed to parse message";
        break;
    default: lock.unlock(); network_sink::on_nelt_reply(packet);
    }
}

void push_sink_2::handle_port_test_reply(sink_lock& lock)
{
    VEMO_LOG(debug, general) << "push_sink_2::on_nelt_reply - (V2_PORT_TEST_NEW) id=" << get_id();
    // The step runs on this thread, and so only after the listener has had its say.
    post_step(&push_sink_2::continue_after_port_test);
    lock.unlock();
    if (const auto owner = listener()) owner->on_push_sink_port_tested(shared_from_this());
}

void push_sink_2::handle_key_exchange_reply(byte_view message)
{
    const auto reply = key_exchange_reply::decode(message);
    const bool accepted = reply.header.status == PROTOCOL_OK;
    if (accepted) {
        m_server_info.text = reply.server_text;
        m_remote_version = reply.version;
        m_send_recv->set_key(m_keys.finish_key_exchange(reply, get_id()));
    }
    VEMO_LOG(info, general) << "push_sink_2::on_nelt_reply - (V2_KEY_EXCHANGE) id=" << get_id()
                            << " error=" << (accepted ? "none" : protocol_result_name(reply.header.status))
                            << " this=" << this;
    // A server that has no key exchange is still connected to, in the clear.
    post_step(&push_sink_2::connect_after_key_exchange);
}

void push_sink_2::handle_connect_reply(sink_lock& lock, byte_view message)
{
    const auto reply = push_source_2_reply::decode(message);
    set_connected_text(id_text(reply.connected_text));
    m_server_info = {reply.server_text, static_cast<std::uint8_t>(reply.value_v), reply.value_v >> 8};
    m_remote_version = reply.version;

    if (m_accumulation_mtu != 0 && reply.version.build != 0 &&
        reply.version < first_version_with_custom_mtu) {
        VEMO_LOG(warning, general) << "push_sink_2::on_nelt_reply V2_PUSH_SOURCE_2 id=" << get_id()
                                   << " Custom MTUs send attempted to older pellorn. Remote version: "
                                   << reply.version.to_string();
        return fail(lock, status_code::protocol);
    }

    const protocol_result result = reply.header.status;
    if (result == PROTOCOL_REDIRECT_ERROR) return handle_redirect(lock, message);
    if (result != PROTOCOL_OK) {
        VEMO_LOG(info, general) << "push_sink_2::on_nelt_reply - V2_PUSH_SOURCE_2 - id=" << get_id()
                                << " error=" << protocol_result_name(result) << " stream=" << get_stream()
                                << " this=" << this;
        return fail(lock, status_of_refusal(result));
    }

    const status_code outcome = accept_connection(reply, trailer_of(message));
    if (outcome != status_code::none) return fail(lock, outcome);

    const bool tell_listener = !std::exchange(m_suppress_ready, false);
    lock.unlock();
    if (const auto owner = listener(); owner && tell_listener) owner->on_push_sink_ready(shared_from_this());
}

status_code push_sink_2::accept_connection(const push_source_2_reply& reply, byte_view trailer)
{
    VEMO_LOG(info, general) << "push_sink_2::on_nelt_reply V2_PUSH_SOURCE_X - id=" << reply.connected_text
                            << " build=" << reply.server_build << " stream=" << get_stream();
    if (!server_takes_mtu(reply)) return status_code::mtu_too_large;
    if (!agree_payload_key(reply.public_key)) return status_code::protocol;

    adopt_server_settings(reply);
    VEMO_LOG(debug, general) << "push_sink_2::on_nelt_reply - max_latency=" << m_settings.timing.max_latency
                             << " max_packet_rate=" << m_max_packet_rate << " this=" << this;

    set_status(status_code::none);
    if (!init_qos(reply.ssrc, m_settings.timing))
        return status() == status_code::none ? status_code::unknown : status();
    source_ready(m_max_packet_rate, m_source_ssrc, m_fec.code, encoder_max_bitrate());
    m_state = sink_state::connected;
    m_redirects = 0;
    // The time that connecting took is no silence, or a late session would end before its first report.
    m_last_activity = now_ms();

    if (reply.p2p_target_follows) {
        const auto target = p2p_target_block::decode(trailer);
        configure_p2p_target(target.host, target.port, target.ssrc, reply.fec.value_or(m_fec));
    }
    m_send_recv->set_ssrc(reply.ssrc);
    return status_code::none;
}

bool push_sink_2::server_takes_mtu(const push_source_2_reply& reply) const
{
    return m_accumulation_mtu == 0 || m_mtu <= (reply.max_mtu != 0 ? reply.max_mtu : standard_mtu);
}

bool push_sink_2::agree_payload_key(byte_view server_public_key)
{
    if (server_public_key.empty() || !m_keys.awaits_payload_key()) return true;

    const auto key = m_keys.agree_payload_key(server_public_key);
    if (key && m_recrypter.set_stream_key(*key)) return true;
    VEMO_LOG(warning, general) << "push_sink_2::on_nelt_reply bad static key length. id=" << get_id()
                               << "  len=" << (key ? key->size() : 0);
    return false;
}

void push_sink_2::adopt_server_settings(const push_source_2_reply& reply)
{
    if (reply.server_build == build_without_fec)
        adopt_fec({.block_ms = m_fec.block_ms, .code = m_fec.code});
    else if (reply.fec)
        adopt_fec(*reply.fec);

    if (reply.version < first_version_with_fec_t) {
        m_fec.code = 'U';
        m_short_stream_id = m_settings.multiplexed;
    }

    if (const auto& params = reply.params) {
        m_settings.timing.rtt_hint = params->rtt_hint;
        m_settings.timing.max_latency = params->max_latency;
        m_settings.timing.value_e = params->value_e;
        m_settings.timing.value_f = params->value_f;
    }
}

void push_sink_2::handle_redirect(sink_lock& lock, byte_view message)
{
    const auto target = redirect_target::decode(trailer_of(message));
    VEMO_LOG(info, general) << "push_sink_2::on_nelt_reply - V2_PUSH_SOURCE_2 - id=" << get_id()
                            << " redirect=" << target.host << ":" << target.port << " stream=" << get_stream()
                            << " this=" << this;
    if (++m_redirects > max_redirects) {
        m_redirects = 0;
        return fail(lock, status_code::protocol, false, "too many redirects");
    }

    unregister_host();
    m_settings.server_host = target.host;
    if (target.port != 0) m_settings.server_port = target.port;
    restart_soon();
}

}  // namespace vemo
