#include "core/common/udp/multicast_socket.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/socket_creation.h"
#include "core/common/udp/socket_option.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vemo {

namespace {

constexpr int send_buffer_bytes = 65536;
constexpr int max_hops = 255;

/// Logs a step that the socket can do without.
void warn_on(const error_code& error, const std::string& step)
{
    if (!error) return;
    VEMO_LOG(warning, general) << "MulticastNetwork::add_socket " << step << " - ec = " << error.message();
}

/// Logs a step that the socket cannot do without.
bool succeeded(const error_code& error, const char* failure)
{
    if (error) VEMO_LOG(error, general) << "MulticastNetwork::add_socket - " << failure << error.message();
    return !error;
}

void set_receive_buffer(int descriptor, int bytes)
{
    warn_on(set_socket_option(descriptor, SOL_SOCKET, SO_RCVBUF, bytes),
            "s->set_option(receive_buffer_size=" + std::to_string(bytes) + ")");
    const auto granted = read_buffer_size(descriptor, SO_RCVBUF, bytes);
    VEMO_LOG(info, general) << "MulticastNetwork::add_socket - set=" << bytes
                            << " recv size=" << granted.bytes << " err=" << granted.outcome;
}

void set_options(udp_socket::native_socket& socket, const multicast_settings& settings,
                 const multicast_socket::options& use)
{
    const int descriptor = socket.native_handle();
    const int tos = settings.tos;

    warn_on(set_socket_option(descriptor, SOL_SOCKET, SO_SNDBUF, send_buffer_bytes),
            "s->set_option(send_buffer_size=65536)");
    if (use.receives) set_receive_buffer(descriptor, use.receive_buffer_size);

    error_code error;
    socket.non_blocking(true, error);
    warn_on(error, "s->non_blocking");
    warn_on(set_socket_option(descriptor, SOL_SOCKET, SO_REUSEADDR, 1), "s->set_option(reuse_address=true)");
    warn_on(set_socket_option(descriptor, IPPROTO_IP, IP_TOS, tos),
            "s->set_option(tos=" + std::to_string(tos) + ")");
    warn_on(set_socket_option(descriptor, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT),
            "s->set_option(nofrag=false)");
    if (!settings.device.empty())
        warn_on(bind_to_device(descriptor, settings.device), "s->set_option(device=" + settings.device + ")");
}

in_addr to_in_addr(const ip_address& address)
{
    return {htonl(address.to_v4().to_uint())};
}

sockaddr_storage to_storage(const ip_address& address)
{
    const udp_endpoint endpoint(address, 0);
    sockaddr_storage storage{};
    std::memcpy(&storage, endpoint.data(), endpoint.size());
    return storage;
}

}  // namespace

multicast_socket::multicast_socket(io_context& io_service, const multicast_addresses& addresses)
    : m_io_service(io_service), m_addresses(addresses), m_socket(std::make_shared<udp_socket>(io_service))
{}

multicast_socket::~multicast_socket()
{
    const int descriptor = m_socket->descriptor();
    if (descriptor < 0) return;

    if (const auto error = m_joined ? change_membership(descriptor, membership::leave) : error_code{}) {
        VEMO_LOG(warning, general) << "MulticastNetwork::stop_socket - m_multicast_sockets[i]->set_option("
                                   << (m_addresses.source ? "ssm_leave" : "leave_group")
                                   << ") - ec = " << error.message();
    }
    m_socket->shutdown_and_close();
}

bool multicast_socket::open(const multicast_settings& settings, const options& use)
{
    const bool is_multicast = m_addresses.group.is_multicast();
    const udp_endpoint bound(is_multicast ? m_addresses.group : m_addresses.local, use.port);

    error_code error;
    udp_socket::native_socket socket(m_io_service);
    open_close_on_exec(socket, bound.protocol(), error);
    if (!succeeded(error, "s->open - ec = ")) return false;

    set_options(socket, settings, use);
    m_device_index = settings.device.empty() ? 0 : ::if_nametoindex(settings.device.c_str());

    socket.bind(bound, error);
    if (!succeeded(error, "s->bind() - ec = ")) return false;
    if (is_multicast && use.receives && !join(socket.native_handle())) return false;
    if (is_multicast && !set_sending_options(socket, settings.hops)) return false;

    m_socket->adopt(std::move(socket));
    return true;
}

bool multicast_socket::join(int descriptor)
{
    m_joined = succeeded(change_membership(descriptor, membership::join),
                         m_addresses.source ? "failed to join SSM group. ec = "
                                            : "failed in s->set_option(multicast_group) - ec = ");
    return m_joined;
}

bool multicast_socket::set_sending_options(udp_socket::native_socket& socket, int hops) const
{
    using asio::ip::multicast::outbound_interface;

    error_code error;
    const auto& local = m_addresses.local;
    if (!local.is_unspecified() || m_device_index != 0)
        socket.set_option(
            local.is_v4() ? outbound_interface(local.to_v4()) : outbound_interface(m_device_index), error);
    if (!succeeded(error, "failed in s->set_option(local_nic) - ec = ")) return false;

    if (hops > max_hops)
        error = asio::error::invalid_argument;
    else
        socket.set_option(asio::ip::multicast::hops(hops), error);
    return succeeded(error, "failed in s->set_option(max_hops) - ec = ");
}

error_code multicast_socket::change_membership(int descriptor, membership change) const
{
    const bool is_v4 = m_addresses.group.is_v4();
    if (m_addresses.source && m_addresses.source->is_v4() != is_v4)
        return asio::error::address_family_not_supported;
    return is_v4 ? change_ipv4_membership(descriptor, change) : change_ipv6_membership(descriptor, change);
}

error_code multicast_socket::change_ipv4_membership(int descriptor, membership change) const
{
    const bool join = change == membership::join;
    const in_addr group = to_in_addr(m_addresses.group);
    const in_addr local = to_in_addr(m_addresses.local);

    if (!m_addresses.source)
        return set_socket_option(descriptor, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                                 ip_mreq{.imr_multiaddr = group, .imr_interface = local});

    const ip_mreq_source request{
        .imr_multiaddr = group, .imr_interface = local, .imr_sourceaddr = to_in_addr(*m_addresses.source)};
    return set_socket_option(descriptor, IPPROTO_IP,
                             join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, request);
}

error_code multicast_socket::change_ipv6_membership(int descriptor, membership change) const
{
    const bool join = change == membership::join;

    if (!m_addresses.source) {
        ipv6_mreq request{.ipv6mr_multiaddr = {}, .ipv6mr_interface = m_device_index};
        std::memcpy(&request.ipv6mr_multiaddr, m_addresses.group.to_v6().to_bytes().data(), sizeof(in6_addr));
        return set_socket_option(descriptor, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                                 request);
    }

    const group_source_req request{.gsr_interface = m_device_index,
                                   .gsr_group = to_storage(m_addresses.group),
                                   .gsr_source = to_storage(*m_addresses.source)};
    return set_socket_option(descriptor, IPPROTO_IPV6,
                             join ? MCAST_JOIN_SOURCE_GROUP : MCAST_LEAVE_SOURCE_GROUP, request);
}

}  // namespace vemo
