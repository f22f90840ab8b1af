#pragma once

#include "core/common/udp/datagram_batch.h"

#include <memory>

namespace vemo {

class udp_socket;

/// Why a receive loop is not reading.
enum class receive_event {
    no_buffers,     ///< It tries again in a second.
    aborted,        ///< The socket was closed, and the loop has ended.
    socket_failed,  ///< The socket cannot be waited for any more, and the loop has ended.
};

/// Reads one socket on the event loop until that socket is closed. Each read is a job of its own, so a flood
/// cannot keep timers or other sockets waiting. It is owned by its pending job and keeps its owner alive.
class receive_loop : public std::enable_shared_from_this<receive_loop> {
public:
    /// The network that the loop reads for. Called on the event loop, with no lock held.
    class owner {
    public:
        virtual buffer_handle get_receive_buffer() = 0;
        /// A datagram, or an error of the socket that does not end the loop.
        virtual void handleReceive(received_datagram datagram) = 0;
        virtual void on_receive_event(receive_event event, int socket_index) = 0;

    protected:
        ~owner() = default;
    };

    receive_loop(io_context& io_service, std::shared_ptr<owner> network, std::shared_ptr<udp_socket> socket,
                 int socket_index, const datagram_batch::options& batch);

    /// Queues the first read. Any thread may call it, once.
    void start() { post_receive(); }

private:
    void post_receive();
    void receive();
    void wait_for_data();
    void wait_for_buffers();
    void receive_restart(const error_code& error);

    io_context& m_io_service;
    const std::shared_ptr<owner> m_owner;
    const std::shared_ptr<udp_socket> m_socket;
    const int m_socket_index;
    datagram_batch m_batch;
};

}  // namespace vemo
