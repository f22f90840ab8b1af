#include "core/common/udp/udp_socket.h"

#include "core/common/udp/datagram_batch.h"
#include "core/common/udp/socket_option.h"

#include <array>

namespace vemo {

namespace {

// The host can reach the descriptor, so a send does not rely on the socket staying non-blocking.
constexpr int send_flags = MSG_NOSIGNAL | MSG_DONTWAIT;

ssize_t send_gathered(int descriptor, const sockaddr* address, socklen_t length, byte_ranges ranges)
{
    std::array<iovec, udp_socket::max_ranges> areas;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        areas[i] = {const_cast<std::uint8_t*>(ranges[i].data()), ranges[i].size()};

    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(address);
    message.msg_namelen = length;
    message.msg_iov = areas.data();
    message.msg_iovlen = ranges.size();
    return ::sendmsg(descriptor, &message, send_flags);
}

/// What the endpoints' own comparison tells, without the address objects that it builds: for each datagram.
bool same_endpoint(const udp_endpoint& one, const udp_endpoint& other)
{
    if (one.size() != other.size() || one.data()->sa_family != other.data()->sa_family) return false;
    if (one.data()->sa_family == AF_INET) {
        const auto& a = *reinterpret_cast<const sockaddr_in*>(one.data());
        const auto& b = *reinterpret_cast<const sockaddr_in*>(other.data());
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    return one == other;
}

}  // namespace

void udp_socket::adopt(native_socket socket)
{
    const std::lock_guard lock(m_mutex);
    m_socket = std::move(socket);
    m_descriptor = m_socket.native_handle();
}

void udp_socket::close()
{
    const std::lock_guard lock(m_mutex);
    error_code ignored;
    m_socket.close(ignored);
    m_descriptor = -1;
}

void udp_socket::shutdown_and_close()
{
    if (const int open = descriptor(); open >= 0) ::shutdown(open, SHUT_RDWR);
    close();
}

int udp_socket::descriptor() const
{
    const std::lock_guard lock(m_mutex);
    return m_descriptor;
}

std::uint16_t udp_socket::local_port() const
{
    const std::lock_guard lock(m_mutex);
    error_code error;
    const auto bound = m_socket.local_endpoint(error);
    return error ? 0 : bound.port();
}

error_code udp_socket::send_to(const udp_endpoint& endpoint, byte_ranges ranges) const
{
    if (ranges.size() > max_ranges) return asio::error::message_size;

    // sendto spares the kernel the copying of a message header and a vector. To the peer of a connected
    // socket, a datagram goes without an address, and so takes the route that the socket keeps.
    const bool to_peer = m_peer && same_endpoint(*m_peer, endpoint);
    const auto send = [&] {
        const sockaddr* address = to_peer ? nullptr : endpoint.data();
        const auto length = to_peer ? socklen_t{0} : static_cast<socklen_t>(endpoint.size());
        return ranges.size() == 1
                   ? ::sendto(m_descriptor, ranges[0].data(), ranges[0].size(), send_flags, address, length)
                   : send_gathered(m_descriptor, address, length, ranges);
    };
    auto sent = send();
    // Only a connected socket is told of an earlier datagram that nobody took. This one has not gone yet.
    if (sent < 0 && to_peer && errno == ECONNREFUSED) sent = send();
    return sent < 0 ? last_system_error() : error_code{};
}

error_code udp_socket::connect(const std::optional<udp_endpoint>& peer)
{
    if (peer == m_peer) return {};
    // Under the mutex, as the event loop reads and waits: the system may change the socket meanwhile, but
    // the calls are then seen in order.
    const std::lock_guard lock(m_mutex);
    const int open = m_descriptor;
    if (open < 0) return asio::error::bad_descriptor;

    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    const int result = peer ? ::connect(open, peer->data(), static_cast<socklen_t>(peer->size()))
                            : ::connect(open, &unspecified, sizeof unspecified);
    if (result != 0) {
        const error_code error = last_system_error();
        // A socket that could not be connected anew may still be connected to the old peer.
        if (peer) ::connect(open, &unspecified, sizeof unspecified);
        m_peer.reset();
        return error;
    }
    m_peer = peer;
    return {};
}

error_code udp_socket::receive(datagram_batch& batch)
{
    const std::lock_guard lock(m_mutex);
    if (m_descriptor < 0) return asio::error::operation_aborted;
    return batch.read_from(m_descriptor);
}

}  // namespace vemo
