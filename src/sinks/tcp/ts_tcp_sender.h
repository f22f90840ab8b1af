#pragma once

#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemo {

class tcp_connection;

/// Sends a transport stream over one TCP or TLS connection, behind a POST request header.
/// It never reconnects: the first failure is final.
///
/// The stream handle owns it. It runs its own event loop on its own thread, and only that thread
/// touches the connection. `SendData`, `state` and `wait_connected` may be called from any thread;
/// `start`, `stop` and the destructor from one thread at a time, never the sender's own.
class TsTcpSender {
public:
    enum class transport { tcp = 1, tls = 2 };
    enum class connection_state { created = 0, connecting = 1, connected = 2, failed = 3 };

    struct options {
        std::string host = {};  ///< A name or a literal address. With TLS the certificate must match it.
        std::uint16_t port = 0;
        transport type = transport::tcp;
        std::string path = {};  ///< Of the request. A leading "/" is added if it is missing.
        std::chrono::milliseconds connect_timeout{25'000};  ///< For resolve, connect and handshake together.
    };

    /// Data is dropped once this many bytes wait for the connection.
    static constexpr std::size_t max_queued_bytes = 100 * 1024 * 1024;
    /// How long `stop` waits for accepted data to reach the server.
    static constexpr std::chrono::milliseconds drain_timeout{2000};

    TsTcpSender();
    ~TsTcpSender();  ///< Stops the sender.

    /// Starts to connect and returns at once. Call it only once. A host or path that would break the
    /// request header (a space or a control character) fails the sender.
    void start(options settings);

    /// Blocks while the sender is connecting. True if it is then connected.
    bool wait_connected();

    connection_state state() const { return m_state; }

    /// Queues the buffer without copying it. False if it was dropped, because the queue is full or
    /// the sender has failed or is stopping.
    bool SendData(buffer_handle buffer);

    /// Writes what is queued, for at most `drain_timeout`, closes the connection and joins the thread.
    /// The state of a sender that was started is `failed` from then on.
    void stop();

private:
    using tcp = asio::ip::tcp;

    void work();
    void begin_connect();
    void handle_resolve(const error_code& error, const tcp::resolver::results_type& results);
    void connect_next();
    void handle_connect(const error_code& error);
    void handle_handshake(const error_code& error);
    void send_header();
    void flush();
    void handle_write(const error_code& error);
    void begin_close();
    void finish();

    // The sender thread's own.
    options m_settings;
    io_context m_io;
    tcp::resolver m_resolver;
    timer m_deadline;  // Bounds first the connect and later the drain.
    std::deque<tcp::endpoint> m_untried_endpoints;
    std::unique_ptr<tcp_connection> m_connection;
    std::vector<buffer_handle> m_batch;  // The buffers of the write in flight.
    bool m_closing = false;

    std::mutex m_mutex;  // Guards the members below, and changes of the state.
    std::condition_variable m_state_changed;
    std::atomic<connection_state> m_state{connection_state::created};
    std::vector<buffer_handle> m_queue;
    std::size_t m_queued_bytes = 0;
    bool m_write_pending = false;  // The sender thread will look at the queue again by itself.
    bool m_running = true;

    std::thread m_thread;
};

}  // namespace vemo
