// The peer-to-peer path: the server names a peer, and the media goes there over the session's own socket.

#include "sinks/push/push_sink_2.h"

#include "core/common/channel/p2p_send_recv.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/udp_network.h"
#include "reliability/arq/qos_send_filter.h"

namespace vemo {

namespace {

constexpr auto first_broadcast_delay = 500ms;
constexpr auto broadcast_interval = 1000ms;

/// Only a literal address will do, because the worker must not wait for a name server.
ip_address parse_peer_address(const std::string& host)
{
    error_code error;
    const ip_address address = asio::ip::make_address(host, error);
    return error ? ip_address{} : address;
}

}  // namespace

void push_sink_2::configure_p2p_target(const std::string& host, std::uint16_t port, std::uint32_t ssrc,
                                       const fec_settings& fec)
{
    m_p2p.connected = false;
    VEMO_LOG(info, general) << "push_sink_2::configure_p2p_target - host=" << host << " port=" << port;
    if (host.empty() && port == 0) {
        m_p2p.peer = {};
        return stop_p2p();
    }
    // A sink that only joins the networks of others has no socket for a peer.
    if (!m_settings.network || !m_send_recv) return;
    // There is no DTLS towards a peer, so every packet for it would be refused and the video lost.
    if (m_settings.network->dtls_only()) {
        VEMO_LOG(warning, general) << "push_sink_2::configure_p2p_target - dtls only, ignoring the peer. id="
                                   << get_id();
        return;
    }

    // A network has one accept handler, so the old channel must go before the new one comes.
    if (m_p2p.channel) stop_p2p();
    m_ssrc = ssrc;
    reconfigure_filter_for_peer(ssrc, fec);
    m_send_recv->set_ssrc(ssrc);

    m_p2p.peer = {parse_peer_address(host), port};
    m_p2p.channel = std::make_shared<P2PSendRecv>(m_io_service, m_settings.network, m_p2p.peer);
    m_p2p.channel->set_ssrc(ssrc);
    try {
        m_p2p.channel->start(shared_as<push_sink_2>());
    } catch (const boost::system::system_error& error) {
        // The channel runs all the same; only the broadcast will not work.
        VEMO_LOG(warning, general) << "push_sink_2::configure_p2p_target - " << error.what()
                                   << " id=" << get_id();
    }
    if (m_p2p.broadcast_port != 0) arm_p2p_broadcast(first_broadcast_delay);
}

void push_sink_2::reconfigure_filter_for_peer(std::uint32_t ssrc, const fec_settings& fec)
{
    if (!m_send_filter) return;
    const int overhead = fec.enabled ? std::max(fec.overhead, 0) : 0;
    m_send_filter->set_stream_id(ssrc);
    m_send_filter->reconfigure({.short_stream_id = m_short_stream_id,
                                .fec = {.overhead = overhead,
                                        .min_latency_ms = fec.block_ms,
                                        .type = overhead > 0 ? fec.code : '\0',
                                        .bitrate = encoder_max_bitrate()},
                                .max_latency_ms = m_latency,
                                .arq = m_arq_enabled});
}

void push_sink_2::arm_p2p_broadcast(std::chrono::milliseconds delay)
{
    m_p2p.broadcast_timer.expires_after(delay);
    m_p2p.broadcast_timer.async_wait(
        [self = shared_as<push_sink_2>()](const error_code& error) { self->p2p_broadcast(error); });
}

// A peer on the same network may be unreachable under the address that the server knows. It hears the
// broadcast, and its keep-alive then shows the way.
void push_sink_2::p2p_broadcast(const error_code& error)
{
    const sink_lock lock(m_mutex);
    VEMO_LOG(debug, general) << "push_sink_2::p2p_broadcast - error=" << error.message()
                             << " p2p_connected=" << m_p2p.connected
                             << " m_p2p_send_recv initialized: " << (m_p2p.channel != nullptr);
    if (error || m_p2p.connected || !m_p2p.channel || m_p2p.broadcast_port == 0) return;

    if (buffer_handle packet = make_message(header_only_msg{V2_P2P_BROADCAST}))
        m_p2p.channel->send_request_to({asio::ip::address_v4::broadcast(), m_p2p.broadcast_port},
                                       std::move(packet));
    arm_p2p_broadcast(broadcast_interval);
}

void push_sink_2::stop_p2p()
{
    VEMO_LOG(info, general) << "push_sink_2::stop_p2p - " << m_p2p.peer.address() << ":" << m_p2p.peer.port()
                            << " id=" << get_id() << " this=" << this;
    m_p2p.broadcast_timer.cancel();
    if (const auto channel = std::move(m_p2p.channel)) channel->stop();
}

bool push_sink_2::is_dtls_active() const
{
    const sink_lock lock(m_mutex);
    return !m_p2p.channel && m_send_recv && m_send_recv->dtls_enabled();
}

bool push_sink_2::send_packet_pair(const buffer_handle& first, const buffer_handle& second)
{
    if (!m_p2p.channel) return network_sink::send_packet_pair(first, second);
    return first ? m_p2p.channel->send_message(first, second) : m_p2p.channel->send_message(second);
}

bool push_sink_2::send_packet_list(const fragment_list& packet)
{
    return m_p2p.channel ? m_p2p.channel->send_message_list(packet) : network_sink::send_packet_list(packet);
}

}  // namespace vemo
