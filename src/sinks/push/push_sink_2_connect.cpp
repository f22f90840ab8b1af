// The requests with which a push session connects, and the steps from one to the next.
//
// The channel keeps a request and resends it, so it counts as sent even when its first send fails, as it does
// on a DTLS-only network until the handshake is over.

#include "sinks/push/push_sink_2.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_report_code.h"
#include "core/common/udp/udp_network.h"

namespace vemo {

namespace {
/// The stream id of the control packets until the server has assigned one.
constexpr std::uint32_t connecting_ssrc = 1;
}  // namespace

bool push_sink_2::send_port_test(sink_lock& lock, bool silent)
{
    VEMO_LOG(info, general) << "push_sink_2::send_port_test - id=" << get_id() << " stream=" << get_stream()
                            << " port=" << m_settings.server_port;
    buffer_handle packet = make_message(port_test_new_request{.port = m_settings.server_port});
    if (!packet) {
        fail(lock, status_code::error, silent);
        VEMO_LOG(warning, general) << "push_sink_2::send_port_test - NO BUFFERS!!";
        return false;
    }
    send_control(std::move(packet), control_kind::request);
    return true;
}

bool push_sink_2::send_key_exchange(sink_lock& lock, bool silent)
{
    VEMO_LOG(info, general) << "push_sink_2::send_key_exchange - id=" << get_id()
                            << " stream=" << get_stream() << " this=" << this;
    buffer_handle packet = make_message(key_exchange_request{.public_key = m_keys.begin_key_exchange()});
    if (!packet) {
        fail(lock, status_code::error, silent);
        VEMO_LOG(warning, general) << "push_sink_2::send_key_exchange - NO BUFFERS!!"
                                   << " this=" << this;
        return false;
    }
    send_control(std::move(packet), control_kind::request);
    return true;
}

bool push_sink_2::send_connect_msg(sink_lock& lock, bool notice, bool silent)
{
    VEMO_LOG(info, general) << "push_sink_2::send_connect_msg - id=" << get_id() << " stream=" << get_stream()
                            << " this=" << this;
    buffer_handle packet = get_buffer();
    if (!packet) {
        VEMO_LOG(warning, general) << "push_sink_2::send_connect_msg - NO BUFFERS!! this=" << this;
        return false;
    }
    if (!m_settings.network || !m_send_recv) {
        VEMO_LOG(debug, general) << "push_sink_2::send_connect_msg - no "
                                 << (m_settings.network ? "sendrecv" : "network") << " this=" << this;
        return false;
    }

    const push_source_2_request request = make_connect_request(notice);
    if (!(m_rtmp ? write_message(packet, request, m_stream_info, *m_rtmp)
                 : write_message(packet, request, m_stream_info))) {
        VEMO_LOG(error, general) << "push_sink_2::send_connect_msg - texts too long for a control packet. id="
                                 << get_id() << " this=" << this;
        if (!notice) fail(lock, status_code::error, silent, "the connect request is too long");
        return false;
    }

    if (!notice) m_send_recv->set_ssrc(connecting_ssrc);
    m_send_recv->send_control_message(
        std::move(packet), notice ? control_kind::notice : control_kind::request, m_settings.connect_timeout);
    return true;
}

push_source_2_request push_sink_2::make_connect_request(bool notice)
{
    const bool has_fec = m_fec.overhead > 0;
    return {.id = connect_message_id(),
            .user = m_settings.announced_id,
            .password = get_stream_key().to_string(),
            .flag_bit0 = m_settings.request_bit0,
            .flag_bit2 = m_options.request_bit2,
            .stop_on_drop = m_options.stop_on_drop,
            .arq_disabled = !m_arq_enabled,
            .params = {.max_latency = m_settings.timing.max_latency,
                       .fec = has_fec,
                       .value_e = m_settings.timing.value_e,
                       .value_f = m_settings.timing.value_f,
                       .fec_block_ms = m_fec.block_ms},
            .stream_id = m_settings.alias.empty() ? get_stream() : m_settings.alias,
            .public_key = m_settings.agree_key ? m_keys.connect_public_key() : byte_list{},
            .local_port = m_settings.network->getPort(0),
            .rtmp_follows = m_rtmp.has_value(),
            .multiplexed = m_settings.multiplexed,
            .notice = notice,
            .bonding_option = m_settings.bonding_option,
            .allow_high = m_allow_high,
            .fec = has_fec ? m_fec : fec_settings{},
            .max_streams = m_settings.multiplexed ? static_cast<std::uint32_t>(m_settings.max_streams) : 0};
}

message_id push_sink_2::connect_message_id() const
{
    if (m_stream_info.params.stream_count > 1) return V2_PUSH_SOURCE_MULTI_STREAM;
    return m_settings.multiplexed ? V2_PUSH_SOURCE_MULTIPLEXED : V2_PUSH_SOURCE_2;
}

void push_sink_2::post_step(connect_step step)
{
    asio::post(m_io_service, [this, self = shared_from_this(), step, attempt = m_attempt] {
        sink_lock lock(m_mutex);
        // A session that has failed meanwhile, perhaps over a certificate, must not send its password.
        if (attempt != m_attempt || m_state != sink_state::connecting) return;
        register_host();
        (this->*step)(lock);
    });
}

bool push_sink_2::connect_after_key_exchange(sink_lock& lock)
{
    return send_connect_msg(lock, false);
}

bool push_sink_2::continue_after_port_test(sink_lock& lock)
{
    const bool is_protected = m_send_recv && m_send_recv->dtls_enabled();
    return is_protected ? send_connect_msg(lock, false) : send_key_exchange(lock, false);
}

void push_sink_2::on_dtls_report_status(dtls_report_code status, bool turned_off)
{
    network_sink::on_dtls_report_status(status, turned_off);
    if (dtls_negotiation_succeeded(status) && !m_options.port_test_first) skip_key_exchange();
}

void push_sink_2::skip_key_exchange()
{
    const sink_lock lock(m_mutex);
    if (m_state != sink_state::connecting || !m_send_recv) return;
    VEMO_LOG(info, general) << "push_sink_2::on_dtls_report_status - server is DTLS, skipping key exchange";
    m_keys.abandon_key_exchange();
    m_send_recv->restart();
    m_send_recv->set_key({});
    post_step(&push_sink_2::connect_after_key_exchange);
}

}  // namespace vemo
