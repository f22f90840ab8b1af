#pragma once

#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vemo {

struct tcp_forward_settings {
    std::uint16_t local_port = 0;  ///< 0 means that there is no forwarder.
    std::uint16_t remote_port = 0;
    std::string remote_host = {};  ///< A name or a literal address.
};

/// Listens on a local TCP port and funnels what any number of clients send into one connection to a
/// remote host. Nothing flows back, and a lost upstream connection is not made again.
///
/// The push session owns it through a shared pointer; pending handlers hold one too. `start` and
/// `stop` may be called from any thread, once each; everything else runs on the event loop.
class TcpForward : public std::enable_shared_from_this<TcpForward> {
public:
    TcpForward(tcp_forward_settings settings, io_context& io);

    /// Names the remote host if the settings left it empty. Call it before `start`.
    void set_default_remote_host(const std::string& host);

    /// Listens, resolves the remote host on the calling thread and starts to connect.
    /// Fails only if it cannot listen.
    bool start();

    /// Returns at once; the sockets are closed on the event loop.
    void stop();

private:
    using tcp = asio::ip::tcp;
    using client_socket = std::shared_ptr<tcp::socket>;

    bool Listen();
    void Accept();
    void take_client(const error_code& waited);
    void handle_accept(const error_code& error, const client_socket& client);
    void Read(const client_socket& client);
    void handle_read(const error_code& error, std::size_t length, const client_socket& client,
                     buffer_handle chunk);
    std::optional<tcp_endpoint> Resolve() const;
    void Connect(const tcp_endpoint& remote);
    void handle_connect(const error_code& error);
    void Write();
    void handle_write(const error_code& error, std::size_t written);
    void handle_close();

    io_context& m_io;
    tcp_forward_settings m_settings;
    tcp::acceptor m_acceptor;
    tcp::socket m_upstream;
    std::set<client_socket> m_clients;
    std::deque<buffer_handle> m_chunks;
    bool m_ready_to_write = false;  // The upstream socket is connected and no write is in flight.
};

}  // namespace vemo
