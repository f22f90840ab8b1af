// The life of a push session: start, restart and stop, and the queries.

#include "sinks/push/push_sink_2.h"

#include "core/common/channel/udp_send_recv.h"
#include "core/common/runtime/addresses.h"
#include "core/common/runtime/hosts_cache.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/resolver.h"
#include "core/common/udp/udp_network.h"
#include "sinks/push/local_ports.h"

namespace vemo {

namespace {

constexpr int resend_weight = 2;
constexpr std::int32_t default_latency_ms = 4000;
constexpr auto restart_delay = 100ms;

std::optional<udp_endpoint> resolve_server(const host_port& server, bool use_hosts_cache)
{
    udp_endpoint endpoint;
    if (use_hosts_cache) {
        const std::string ip = hosts_cache::instance().get_ip(server.host);
        if (ip.empty() || !hosts_cache::get_end_point(endpoint, ip, server.port)) return std::nullopt;
    } else if (error_code error; !resolve_udp_endpoint(server.host, server.port, endpoint, error)) {
        return std::nullopt;
    }
    return endpoint;
}

/// The sink keeps its options for good, but must be able to let go of its listener.
push_options without_identity(push_options settings)
{
    settings.sink.who = {};
    return settings;
}

}  // namespace

push_sink_2::push_sink_2(io_context& io_service, push_options settings)
    : push_sink_base(io_service, settings.sink),
      m_options(without_identity(std::move(settings))),
      m_restart_timer(io_service),
      m_p2p(io_service)
{
    adopt_fec(m_options.fec);
    m_arq_enabled = m_options.arq_enabled;
    m_arq_weight = resend_weight;
    m_hold_fec = m_options.padding;
    m_allow_high = m_options.allow_high;
    m_timestamp_flag = m_options.stamp_send_time;
    VEMO_LOG(info, general) << "push_sink_2::push_sink_2() id=" << get_id() << " stream=" << get_stream()
                            << " allow_high=" << m_allow_high << " ignore_send=" << m_timestamp_flag
                            << " active=" << m_live.count() << " this=" << this;
}

push_sink_2::~push_sink_2()
{
    if (m_settings.network) m_settings.network->stop();
    if (m_tcp_forward) m_tcp_forward->stop();
    unregister_host();
    VEMO_LOG(info, general) << "push_sink_2::~push_sink_2 id=" << get_id() << " stream=" << get_stream()
                            << " active=" << m_live.others() << " this=" << this;
}

bool push_sink_2::start(push_start_options settings)
{
    sink_lock lock(m_mutex);
    return start_session(lock, std::move(settings));
}

bool push_sink_2::start_session(sink_lock& lock, push_start_options settings)
{
    const host_port server{settings.server_host, settings.server_port};
    const bool begun = begin_start(std::move(settings));
    const std::uint64_t attempt = m_attempt;
    lock.unlock();
    if (!begun) return false;

    // A name server may take seconds, and neither stop nor the statistics should wait for it.
    const auto endpoint = resolve_server(server, m_options.use_hosts_cache);

    lock.lock();
    bool started = false;
    if (attempt != m_attempt || m_state != sink_state::connecting) {
        // Stopped or timed out meanwhile.
    } else if (endpoint) {
        started = finish_start(lock, *endpoint);
    } else {
        VEMO_LOG(error, general) << "push_sink_2::start error resolving " << server.host << ":" << server.port
                                 << " this=" << this;
        fail(lock, status_code::resolve, m_settings.silent, server.host);
    }
    if (lock) lock.unlock();
    return started;
}

bool push_sink_2::begin_start(push_start_options settings)
{
    if (!settings.network) {
        VEMO_LOG(error, general) << "push_sink_2::start no net param. id=" << get_id()
                                 << " alias=" << settings.alias << " this=" << this;
        return false;
    }
    if (!start_locked()) {
        VEMO_LOG(error, general) << "push_sink_2::start failed. id=" << get_id();
        return false;
    }
    VEMO_LOG(info, general) << "push_sink_2::start id=" << get_id() << " alias=" << settings.alias
                            << " nic=" << settings.local_nic << " stream=" << get_stream()
                            << " this=" << this;

    if (m_settings.network) m_settings.network->stop();
    if (settings.server_host != m_settings.server_host) unregister_host();
    store_settings(std::move(settings));

    // Keys belong to the server with which they were agreed.
    m_keys.clear();
    m_recrypter.clear_stream_key();
    ++m_attempt;
    m_state = sink_state::connecting;
    return true;
}

void push_sink_2::store_settings(push_start_options settings)
{
    m_settings = std::move(settings);
    if (m_settings.announced_id.empty()) m_settings.announced_id = get_id();
    if (m_settings.timeout > 0ms) m_timeout = m_settings.timeout;
    m_stream_info = m_settings.stream;
    m_max_packet_rate = m_stream_info.params.packet_rate;
    m_source_ssrc = m_settings.source_ssrc;
    // The short stream id frees header bits for the limiter's flow id.
    m_short_stream_id = m_settings.multiplexed || m_fec.adaptive || m_settings.encoder;
}

bool push_sink_2::finish_start(sink_lock& lock, const udp_endpoint& server)
{
    const bool silent = m_settings.silent;
    UDPNetwork& network = *m_settings.network;
    network.set_dtls_verification(!m_ignore_cert, m_settings.server_host);
    if (!bind_local_port(server)) {
        fail(lock, status_code::network, silent);
        return false;
    }

    const UDPSendRecv::options channel{.serialize_receive = m_settings.serialize_receive,
                                       .autodtls = m_options.autodtls};
    if (!init_network(std::make_shared<UDPSendRecv>(m_io_service, m_settings.network, server, channel))) {
        VEMO_LOG(error, general) << "push_sink_2::start init_network failed"
                                 << " this=" << this;
        return false;
    }
    network.attach_to_worker();

    settle_timing();
    settle_adaptive_fec();
    if (needs_limiter()) init_limiter();

    if (m_options.tcp_forward.local_port != 0 && !m_tcp_forward) {
        m_tcp_forward = std::make_shared<TcpForward>(m_options.tcp_forward, m_io_service);
        m_tcp_forward->set_default_remote_host(m_settings.server_host);
        m_tcp_forward->start();
    }

    if (m_options.port_test_first) return send_port_test(lock, silent);
    return m_untimed ? send_connect_msg(lock, false, silent) : send_key_exchange(lock, silent);
}

bool push_sink_2::bind_local_port(const udp_endpoint& server)
{
    udp_bind_record record{.remote_ip = server.address().to_string(),
                           .local_port = m_settings.fixed_local_port,
                           .local_ip = m_settings.local_nic,
                           .device = m_settings.local_name};
    UDPNetwork& network = *m_settings.network;
    if (record.local_port != 0) return network.start_on_port(record);

    return bind_in_local_range([&](std::uint16_t port) {
               record.local_port = port;
               if (network.start_on_port(record)) return port_bind::bound;
               return network.open_error() == boost::system::errc::address_in_use ? port_bind::in_use
                                                                                  : port_bind::failed;
           })
        .has_value();
}

void push_sink_2::settle_timing()
{
    session_timing& timing = m_settings.timing;
    if (timing.max_latency < 0) timing.max_latency = default_latency_ms;
    if (timing.rtt_hint > timing.max_latency) {
        VEMO_LOG(error, general) << "push_sink_2::start - rtt_hint higher than max-latency. rtt_hint="
                                 << timing.rtt_hint << " max-latency=" << timing.max_latency
                                 << " this=" << this;
    }
    if (timing.rtt_hint < 0 || timing.rtt_hint > timing.max_latency)
        timing.rtt_hint = std::max(timing.max_latency / 3, 2);
}

void push_sink_2::restart_soon()
{
    network_sink::stop_locked();
    if (m_p2p.channel) stop_p2p();
    m_state = sink_state::connecting;

    m_restart_timer.expires_after(restart_delay);
    m_restart_timer.async_wait(
        [self = shared_as<push_sink_2>(), attempt = ++m_attempt](const error_code& error) {
            if (!error) self->on_restart_timer(attempt);
        });
}

void push_sink_2::on_restart_timer(std::uint64_t attempt)
{
    sink_lock lock(m_mutex);
    if (attempt != m_attempt || m_state != sink_state::connecting) return;
    push_start_options settings = m_settings;
    settings.stream = m_stream_info;
    settings.source_ssrc = m_source_ssrc;
    settings.silent = false;
    start_session(lock, std::move(settings));
}

bool push_sink_2::stop_locked()
{
    VEMO_LOG(info, general) << "push_sink_2::stop_locked() this=" << this;
    unregister_host();
    if (const auto forward = std::move(m_tcp_forward)) forward->stop();
    network_sink::stop_locked();

    // A session that waits to restart has stopped its core already, but still counts as connecting.
    ++m_attempt;
    m_state = sink_state::idle;
    m_suppress_ready = false;
    m_restart_timer.cancel();
    stop_p2p();

    if (const auto network = std::move(m_settings.network)) {
        VEMO_LOG(debug, general) << "push_sink_2::stop_locked() stopping network this=" << this;
        network->stop();
    }
    return true;
}

bool push_sink_2::is_running() const
{
    return m_state == sink_state::connecting || m_state == sink_state::connected;
}

void push_sink_2::register_host()
{
    if (!m_options.use_hosts_cache || m_host_registered || m_stopped || m_settings.server_host.empty())
        return;
    hosts_cache::instance().reg_connection(m_settings.server_host);
    m_host_registered = true;
}

void push_sink_2::unregister_host()
{
    if (std::exchange(m_host_registered, false))
        hosts_cache::instance().reg_disconnection(m_settings.server_host);
}

void push_sink_2::set_rtmp_info(const rtmp_info& rtmp)
{
    const sink_lock lock(m_mutex);
    m_rtmp = rtmp;
}

std::string push_sink_2::get_connected_text() const
{
    return m_state == sink_state::connected ? before_last_dot(connected_text().view()) : std::string{};
}

push_sink_2::server_info push_sink_2::get_server_info() const
{
    const sink_lock lock(m_mutex);
    return m_server_info;
}

std::string push_sink_2::get_server_host() const
{
    return get_server_host_port().host;
}

host_port push_sink_2::get_server_host_port() const
{
    const sink_lock lock(m_mutex);
    return {m_settings.server_host, m_settings.server_port};
}

std::uint16_t push_sink_2::get_flow_value() const
{
    const sink_lock lock(m_mutex);
    return m_settings.fixed_local_port;
}

std::string push_sink_2::get_local_text() const
{
    const sink_lock lock(m_mutex);
    return m_settings.local_nic;
}

std::string push_sink_2::get_local_text_2() const
{
    const sink_lock lock(m_mutex);
    return m_settings.local_name;
}

}  // namespace vemo
