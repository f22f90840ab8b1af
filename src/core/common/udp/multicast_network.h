#pragma once

#include "core/common/udp/handler_slot.h"
#include "core/common/udp/multicast_settings.h"
#include "core/common/udp/receive_loop.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vemo {

class chunked_buffer_pool;
class multicast_socket;
class worker_thread;

/// Receives a multicast group on one socket for each port, from any source or from one, and hands every
/// datagram to one handler. With one source, a heart beat opens and joins anew each socket that has gone
/// silent, which restores a membership that the network has lost.
///
/// It must be owned by a shared pointer, is kept alive by its receives until `stop`, and must not outlive
/// its event loop, which one thread runs. Any thread may call it. The handler is called on the event loop
/// with no lock held, and stays set after `stop`: an owner that is its own handler releases the network.
class MulticastNetwork : public receive_loop::owner, public std::enable_shared_from_this<MulticastNetwork> {
public:
    struct options {
        /// Without a handler the sockets are bound, but nothing is joined or read.
        std::shared_ptr<udp_receive_handler> handler{};
        std::shared_ptr<chunked_buffer_pool> pool{};
        /// Bytes left free in front of each received datagram.
        std::uint32_t headroom = 0;
        /// Drops the datagrams of every sender but the configured source.
        bool filter_by_source = false;
        /// When given, this worker polls the sockets until the first `stop`, and there are no time stamps.
        worker_thread* worker = nullptr;
        /// The receive buffer to ask of the kernel for each socket, in bytes.
        int receive_buffer_size = 8 * 1024 * 1024;
    };

    MulticastNetwork(io_context& io_service, options settings);
    virtual ~MulticastNetwork();

    /// Fails when it is running already or when any socket cannot be set up.
    bool start(const multicast_settings& settings);
    /// False when it was stopped already.
    bool stop();

    void setHandler(std::shared_ptr<udp_receive_handler> handler);
    /// Writes this stream id into the header of every datagram; 0 leaves them as they are.
    void set_ssrc(std::uint32_t ssrc) { m_ssrc = ssrc; }
    io_context& get_io_service() { return m_io_service; }

private:
    struct port_state {
        std::unique_ptr<multicast_socket> socket;
        std::optional<std::int64_t> last_receive_ms;
    };

    // These need the mutex.
    bool add_socket(std::size_t index);
    void stop_socket(std::size_t index);
    void stop_locked();
    void arm_heart_beat();
    void add_polling_jobs();
    bool restart_socket(std::size_t index);
    bool passes_source_filter(const udp_endpoint& sender);

    void ssm_heart_beat(std::uint64_t run);
    int poll_socket(std::size_t index, std::uint64_t run);
    /// False when nothing was read.
    bool receive_single(udp_socket& socket, int index);
    void report_polling_error(const error_code& error, int index) const;

    buffer_handle get_receive_buffer() override;
    void handleReceive(received_datagram datagram) override;
    void on_receive_event(receive_event event, int socket_index) override;
    /// False after a stop and for a wrong source; else the socket counts as alive.
    bool accept(const received_datagram& datagram);

    io_context& m_io_service;
    options m_options;  // Fixed after construction, but for the worker, which the mutex guards.
    handler_slot m_handler;
    std::atomic<std::uint32_t> m_ssrc{0};
    std::atomic<int> m_datagram_buffer_size{0};
    datagram_batch m_polling_batch;  // The worker's thread only.

    std::mutex m_mutex;  // Guards everything below.
    bool m_stopped = true;
    std::uint64_t m_run = 0;  // Changes with each stop, so that the jobs of an earlier run do nothing.
    multicast_settings m_settings;
    multicast_addresses m_addresses;
    std::vector<port_state> m_multicast_sockets;
    std::uint64_t m_skipped = 0;
    timer m_heart_beat_timer;
};

}  // namespace vemo
