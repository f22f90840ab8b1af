// A non-blocking UDP socket on plain POSIX calls. Set-up errors throw; a failed send is a lost datagram.
#pragma once

#include "support/rig/wire.h"

#include <compare>
#include <functional>

namespace vemo::rig {

/// A literal IPv4 or IPv6 address and a port.
struct endpoint {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;

    auto operator<=>(const endpoint&) const = default;
};

/// Any thread may send; one thread at a time may receive.
class udp_socket {
public:
    using handler = std::function<void(const endpoint& from, byte_view datagram)>;

    /// Port 0 takes a free port outside the library's own range, as free_port.h says. Throws
    /// std::system_error when the address cannot be bound.
    explicit udp_socket(const endpoint& local = {});
    ~udp_socket();
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    const endpoint& local() const { return m_local; }
    int descriptor() const { return m_descriptor; }

    void send(const endpoint& to, byte_view datagram) const;
    /// True when a datagram is waiting or arrives in time.
    bool wait(duration timeout) const;
    /// Hands over one batch of the waiting datagrams and returns their number.
    int receive(const handler& on_datagram);

private:
    endpoint m_local;
    int m_descriptor = -1;
    bytes m_batch;
};

/// False on a machine without an IPv6 loopback address.
bool has_ipv6();
/// True for an IPv6 address.
inline bool is_ipv6(const endpoint& where)
{
    return where.address.find(':') != std::string::npos;
}

}  // namespace vemo::rig
