#include "core/common/udp/socket_opener.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/socket_creation.h"
#include "core/common/udp/socket_option.h"

#include <netinet/in.h>

#include <stdexcept>

namespace vemo {

namespace {

namespace ip = asio::ip;

constexpr int max_multicast_hops = 255;

}  // namespace

bool socket_opener::choose_local_endpoint()
{
    error_code error;
    const bool has_remote = !m_settings.remote_ip.empty();
    if (has_remote) m_remote = ip::make_address(m_settings.remote_ip, error);
    if (error) {
        VEMO_LOG(error, general) << m_options.log_name
                                 << ": remote ip provided but parsing failed. remote_ip: "
                                 << m_settings.remote_ip << " error: " << error.message();
        m_error = error;
        return false;
    }

    ip::address local;
    if (m_settings.local_ip.empty())
        local = has_remote && m_remote.is_v4() ? ip::address(ip::address_v4::any()) : ip::address_v6::any();
    else if (m_settings.local_ip == "Localhost")
        local = m_remote.is_v4() ? ip::address(ip::address_v4::loopback()) : ip::address_v6::loopback();
    else
        local = ip::make_address(m_settings.local_ip, error);
    if (error) {
        VEMO_LOG(error, general) << m_options.log_name
                                 << ":  failed to parse localIP: " << m_settings.local_ip
                                 << " error: " << error.message();
        m_error = error;
        return false;
    }

    m_local = {local, m_settings.local_port};
    return true;
}

bool socket_opener::open_and_bind()
{
    open();
    set_buffer_sizes();
    set_options();

    error_code error;
    m_socket.bind(m_local, error);
    if (error) {
        VEMO_LOG(error, general) << m_options.log_name << ": m_sock.bind(" << m_settings.local_port
                                 << ") - ec = " << error.message();
        m_error = error;
        return false;
    }
    if (m_options.log_steps) {
        VEMO_LOG(info, general) << m_options.log_name << " bind ok, local_endpoint=" << m_local;
    }

    if (m_settings.ttl != 0) set_ttl();
    return true;
}

void socket_opener::open()
{
    error_code error;
    open_close_on_exec(m_socket, m_local.protocol(), error);
    if (m_options.log_steps) log_open(error);
    if (m_local.address().is_v4()) return;

    if (error) return fall_back_to_ipv4(error);
    warn_on(set_socket_option(m_socket.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, 0),
            ": disable ipv6 only failed - ec = ");
}

void socket_opener::log_open(const error_code& error) const
{
    if (error) {
        VEMO_LOG(error, general) << m_options.log_name << " open failed, error_code=" << error.message()
                                 << " local_ip=" << m_settings.local_ip << " local_endpoint=" << m_local
                                 << " remote_ip=" << m_settings.remote_ip << " remote_addr=" << m_remote;
    } else {
        VEMO_LOG(info, general) << m_options.log_name << " open ok, local_ip=" << m_settings.local_ip
                                << " local_endpoint=" << m_local << " remote_ip=" << m_settings.remote_ip
                                << " remote_addr=" << m_remote;
    }
}

void socket_opener::fall_back_to_ipv4(const error_code& ipv6_error)
{
    const auto address = m_local.address().to_v6();
    const bool is_wildcard = address == ip::address_v6::any();
    if (!is_wildcard && !address.is_loopback()) return;
    warn_on(ipv6_error, ": m_sock.open v6 - ec = ");

    m_local = {is_wildcard ? ip::address_v4::any() : ip::address_v4::loopback(), m_local.port()};
    error_code error;
    open_close_on_exec(m_socket, m_local.protocol(), error);
    warn_on(error, ": m_sock.open v4 - ec = ");
}

void socket_opener::set_buffer_sizes()
{
    const int descriptor = m_socket.native_handle();

    warn_on(set_socket_option(descriptor, SOL_SOCKET, SO_SNDBUF, m_settings.send_buffer_size),
            ": m_sock.set_option(send_buffer_size=4096) - ec = ");
    if (m_options.log_steps) {
        const auto granted = read_buffer_size(descriptor, SO_SNDBUF, m_settings.send_buffer_size);
        VEMO_LOG(info, general) << m_options.log_name << " - set_send=" << m_settings.send_buffer_size
                                << " send_size=" << granted.bytes << " err=" << granted.outcome;
    }

    warn_on(set_socket_option(descriptor, SOL_SOCKET, SO_RCVBUF, m_settings.receive_buffer_size),
            ": m_sock.set_option(receive_buffer_size=1M) - ec = ");
    if (m_options.log_steps) {
        const auto granted = read_buffer_size(descriptor, SO_RCVBUF, m_settings.receive_buffer_size);
        VEMO_LOG(info, general) << m_options.log_name << " - set=" << m_settings.receive_buffer_size
                                << " recv size=" << granted.bytes << " err=" << granted.outcome;
    }
}

void socket_opener::set_options()
{
    const int descriptor = m_socket.native_handle();
    const int tos = m_settings.tos;
    const int discovery = m_settings.nofrag ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;

    warn_on(set_socket_option(descriptor, SOL_SOCKET, SO_REUSEADDR, int{m_options.reuse_address}),
            ": m_sock.set_option(reuse) - ec = ");
    warn_on(set_socket_option(descriptor, IPPROTO_IP, IP_TOS, tos),
            ": m_sock.set_option(tos=" + std::to_string(tos) + ") - ec = ");
    warn_on(set_socket_option(descriptor, IPPROTO_IP, IP_MTU_DISCOVER, discovery),
            ": m_sock.set_option(nofrag) - ec = ");

    if (!m_settings.device.empty()) {
        if (const auto error = bind_to_device(descriptor, m_settings.device)) {
            VEMO_LOG(warning, general)
                << "UDPSingleSocketProvider::Create: set_option(SO_BINDTODEVICE) failed, device="
                << m_settings.device << " error=" << error.message();
        }
    }

    error_code error;
    m_socket.non_blocking(true, error);
    warn_on(error, " non_blocking - ec=");
}

void socket_opener::set_ttl()
{
    const int ttl = m_settings.ttl;
    if (m_settings.multicast && ttl > max_multicast_hops)
        throw std::out_of_range("multicast hops value out of range");

    error_code error;
    if (m_settings.multicast)
        m_socket.set_option(ip::multicast::hops(ttl), error);
    else
        m_socket.set_option(ip::unicast::hops(ttl), error);
    warn_on(error, " - set ttl=" + std::to_string(ttl) + " error=");
}

void socket_opener::warn_on(const error_code& error, const std::string& step) const
{
    if (!error) return;
    VEMO_LOG(warning, general) << m_options.log_name << step << error.message();
}

}  // namespace vemo
