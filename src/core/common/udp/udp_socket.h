#pragma once

#include "core/common/udp/datagram.h"

#include <mutex>
#include <optional>

namespace vemo {

class datagram_batch;

/// A non-blocking UDP socket that the event loop reads while other threads send on it or close it.
///
/// Reading, waiting, connecting and closing take its mutex. Sending takes no lock, so whoever sends must keep
/// the socket from being closed meanwhile; `socket_set` does that for the networks.
class udp_socket {
public:
    static constexpr std::size_t max_ranges = 64;

    using native_socket = asio::ip::udp::socket;

    explicit udp_socket(io_context& io_service) : m_socket(io_service) {}

    /// Takes over a socket that has been opened and bound on the same event loop.
    void adopt(native_socket socket);
    /// Ends a wait in progress with the operation-aborted error.
    void close();
    /// Also ends it for whoever holds a copy of the descriptor.
    void shutdown_and_close();

    /// -1 when the socket is closed.
    int descriptor() const;
    /// The port that the system reports; 0 when the socket is closed.
    std::uint16_t local_port() const;

    /// Sends the ranges as one datagram in one system call. More than `max_ranges` are refused.
    error_code send_to(const udp_endpoint& endpoint, byte_ranges ranges) const;

    /// Connects the socket to `peer`, or undoes that when it is empty. It then receives from the peer alone,
    /// and a send to it needs no route of its own. Takes the mutex, and must not overlap a send.
    error_code connect(const std::optional<udp_endpoint>& peer);

    /// Reads what is waiting into the batch. A closed socket gives the operation-aborted error.
    error_code receive(datagram_batch& batch);

    /// Calls `handler(error)` on the event loop once there is something to read. False when closed.
    template <typename Handler>
    bool async_wait_readable(Handler&& handler)
    {
        const std::lock_guard lock(m_mutex);
        if (m_descriptor < 0) return false;
        m_socket.async_wait(native_socket::wait_read, std::forward<Handler>(handler));
        return true;
    }

private:
    mutable std::mutex m_mutex;
    native_socket m_socket;
    int m_descriptor = -1;
    /// Written only while no send can run; see connect().
    std::optional<udp_endpoint> m_peer;
};

}  // namespace vemo
