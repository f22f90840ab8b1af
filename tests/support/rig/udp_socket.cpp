/*
 * Moves UDP datagrams between an endpoint's text address and the native socket calls, for IPv4 and
 * IPv6 alike. The constructor opens, binds and sizes the socket, then reads back the address it
 * got. The socket never blocks: a caller waits for input with wait(), then receive() drains up to
 * one batch into a buffer that the object owns and reuses. Setup failures throw, while those in
 * sending and receiving are not reported.
 */
#include "support/rig/udp_socket.h"

#include "support/rig/free_port.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>

namespace vemo::rig {

namespace {

constexpr std::size_t batch_size = 32;
// A longer datagram arrives cut to this length. With 32 slots the batch buffer takes 294,912
// bytes.
constexpr std::size_t largest_datagram = 9216;
constexpr int receive_buffer_bytes = 16 << 20;

union socket_address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Only numeric addresses parse. Any other text leaves the family at 0, for which socket() fails,
// so the constructor throws.
socket_address to_native(const endpoint& where)
{
    socket_address native{.v6 = {}};
    if (inet_pton(AF_INET, where.address.c_str(), &native.v4.sin_addr) == 1) {
        native.v4.sin_family = AF_INET;
        native.v4.sin_port = htons(where.port);
    } else if (inet_pton(AF_INET6, where.address.c_str(), &native.v6.sin6_addr) == 1) {
        native.v6.sin6_family = AF_INET6;
        native.v6.sin6_port = htons(where.port);
    }
    return native;
}

endpoint from_native(const socket_address& native)
{
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (native.any.sa_family == AF_INET)
        return {inet_ntop(AF_INET, &native.v4.sin_addr, text.data(), text.size()), ntohs(native.v4.sin_port)};
    return {inet_ntop(AF_INET6, &native.v6.sin6_addr, text.data(), text.size()), ntohs(native.v6.sin6_port)};
}

/// Binds to the endpoint's port, or to a free one of the rig's own when it is 0.
void bind_to(int descriptor, const endpoint& local, socket_address& native)
{
    if (descriptor < 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "cannot open a socket for " + local.address);
    }
    if (local.port == 0) {
        bind_free_port(descriptor, &native.any, sizeof native);
    } else if (bind(descriptor, &native.any, sizeof native) != 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "cannot bind " + local.address);
    }
}

}  // namespace

udp_socket::udp_socket(const endpoint& local) : m_batch(batch_size * largest_datagram)
{
    socket_address native = to_native(local);
    socklen_t size = sizeof native;
    m_descriptor = socket(native.any.sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    try {
        bind_to(m_descriptor, local, native);
    } catch (const std::system_error&) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (m_descriptor >= 0) close(m_descriptor);
        throw;
    }
    // Only a privileged process may exceed the system's limit; the others get as much as it allows.
    for (const int option : {SO_RCVBUF, SO_RCVBUFFORCE})
        setsockopt(m_descriptor, SOL_SOCKET, option, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    // Read after binding, so that m_local has the real port even where 0 was asked for.
    getsockname(m_descriptor, &native.any, &size);
    m_local = from_native(native);
}

udp_socket::~udp_socket()
{
    close(m_descriptor);
}

void udp_socket::send(const endpoint& to, byte_view datagram) const
{
    const socket_address native = to_native(to);
    sendto(m_descriptor, datagram.data(), datagram.size(), MSG_NOSIGNAL, &native.any, sizeof native);
}

bool udp_socket::wait(duration timeout) const
{
    // Whole milliseconds only: 1.9 ms waits 1, and less than 1 ms just polls.
    pollfd watched{.fd = m_descriptor, .events = POLLIN, .revents = 0};
    return poll(&watched, 1, static_cast<int>(timeout / 1ms)) > 0;
}

// The views given to the handler point into m_batch, so they hold only until the next call.
int udp_socket::receive(const handler& on_datagram)
{
    std::array<mmsghdr, batch_size> headers{};
    std::array<iovec, batch_size> buffers{};
    std::array<socket_address, batch_size> senders{};
    for (std::size_t i = 0; i < batch_size; ++i) {
        buffers[i] = {.iov_base = &m_batch[i * largest_datagram], .iov_len = largest_datagram};
        headers[i].msg_hdr.msg_iov = &buffers[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    // With nothing queued the call returns -1, which counts as no datagrams.
    const int count = std::max(0, recvmmsg(m_descriptor, headers.data(), batch_size, 0, nullptr));
    endpoint from;
    for (int i = 0; i < count; ++i) {
        // A run of datagrams from one sender has its address converted once.
        if (i == 0 || std::memcmp(&senders[i], &senders[i - 1], headers[i].msg_hdr.msg_namelen) != 0)
            from = from_native(senders[i]);
        on_datagram(from, {&m_batch[i * largest_datagram], headers[i].msg_len});
    }
    return count;
}

bool has_ipv6()
{
    try {
        // Opening and binding both have to succeed, and the probe closes again on return.
        const udp_socket probe({.address = "::1"});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace vemo::rig
