#pragma once

#include "core/common/udp/udp_bind_record.h"
#include "core/common/udp/udp_socket.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace vemo {

class UDPSocketProvider;

/// The open sockets of a network, and the records that they were opened from. A member of the network; any
/// thread may call it.
///
/// Senders share its lock for the length of their system call, and a socket is closed only after it has left
/// the set. So a send never meets a descriptor that was closed, or that the host has opened anew.
class socket_set {
public:
    using providers = std::vector<std::shared_ptr<UDPSocketProvider>>;

    void assign(providers sockets, std::vector<udp_bind_record> records);
    /// Empties the set, after the sends in progress, and hands the sockets over to be released.
    providers take_all();

    /// The outcome of the send, or nothing when there is no such socket.
    std::optional<error_code> send_to(int index, const udp_endpoint& endpoint, byte_ranges ranges) const;
    error_code enable_broadcast(int index) const;
    /// Connects a socket to the one endpoint that it serves, or undoes that (see udp_socket::connect). A
    /// socket on a port that the system chose is left alone: undoing would lose the port.
    error_code connect(int index, const std::optional<udp_endpoint>& peer);

    /// Empty when there is no such socket. Not for sending: the socket may be closed at any time.
    std::shared_ptr<UDPSocketProvider> find(int index) const;
    std::size_t size() const;

    std::optional<udp_bind_record> record(int index) const;
    std::size_t record_count() const;

private:
    mutable std::shared_mutex m_mutex;
    providers m_sockets;
    std::vector<udp_bind_record> m_records;
};

}  // namespace vemo
