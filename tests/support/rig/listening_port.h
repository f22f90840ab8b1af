// Where a server listens: a UDP socket on its address and, for a server on 127.0.0.1 that wants it, a twin
// on ::1 with the same port number, so that a sender may come by either family and name the same port.
// Any thread may send; one thread at a time may receive.
#pragma once

#include "support/rig/udp_socket.h"

#include <optional>
#include <vector>

namespace vemo::rig {

class listening_port {
public:
    /// Binds `local` as udp_socket does. With `ipv6_too`, which needs 127.0.0.1, it binds ::1 too on the
    /// same port: port 0 then takes one that is free on both addresses, and a machine without an IPv6
    /// loopback address gets 127.0.0.1 alone. Throws std::system_error when the port is taken on either
    /// address, or when no port was found free on both, and std::invalid_argument for a twin of another
    /// address.
    listening_port(const endpoint& local, bool ipv6_too);

    /// The socket on the address that was asked for.
    const endpoint& local() const { return m_main->local(); }
    /// True when it listens on ::1 too, whether as the twin or as the address asked for.
    bool listens_on_ipv6() const;

    /// The socket that reaches `to`: the twin for an IPv6 address, where there is one.
    const udp_socket& toward(const endpoint& to) const;
    void send(const endpoint& to, byte_view datagram) const { toward(to).send(to, datagram); }
    /// True when a datagram is waiting or arrives in time, on either socket.
    bool wait(duration timeout) const;
    /// Hands over one batch of the waiting datagrams of each socket and returns their number.
    int receive(const udp_socket::handler& on_datagram);
    std::vector<int> descriptors() const;

private:
    void bind_with_twin(const endpoint& local);

    std::optional<udp_socket> m_main;
    std::optional<udp_socket> m_twin;
};

}  // namespace vemo::rig
