#include "core/common/udp/udp_socket.h"

#include "core/common/udp/datagram_batch.h"
#include "core/common/udp/socket_option.h"

#include <array>

namespace vemo {

namespace {

// The host can reach the descriptor, so a send does not rely on the socket staying non-blocking.
constexpr int send_flags = MSG_NOSIGNAL | MSG_DONTWAIT;

ssize_t send_gathered(int descriptor, const udp_endpoint& endpoint, byte_ranges ranges)
{
    std::array<iovec, udp_socket::max_ranges> areas;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        areas[i] = {const_cast<std::uint8_t*>(ranges[i].data()), ranges[i].size()};

    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(endpoint.data());
    message.msg_namelen = static_cast<socklen_t>(endpoint.size());
    message.msg_iov = areas.data();
    message.msg_iovlen = ranges.size();
    return ::sendmsg(descriptor, &message, send_flags);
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

    // sendto spares the kernel the copying of a message header and a vector.
    const auto sent = ranges.size() == 1
                          ? ::sendto(m_descriptor, ranges[0].data(), ranges[0].size(), send_flags,
                                     endpoint.data(), static_cast<socklen_t>(endpoint.size()))
                          : send_gathered(m_descriptor, endpoint, ranges);
    return sent < 0 ? last_system_error() : error_code{};
}

error_code udp_socket::receive(datagram_batch& batch)
{
    const std::lock_guard lock(m_mutex);
    if (m_descriptor < 0) return asio::error::operation_aborted;
    return batch.read_from(m_descriptor);
}

}  // namespace vemo
