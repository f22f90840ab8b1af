#pragma once

#include "core/common/runtime/asio.h"
#include "support/wait.h"

#include <string>

namespace vemo::test {

/// A server on a free loopback port that takes one connection and reads only when asked to.
class tcp_peer {
public:
    tcp_peer() { m_acceptor.non_blocking(true); }

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    /// Waits for the connection.
    asio::ip::tcp::socket& socket()
    {
        const bool connected = wait_until([&] {
            if (!m_socket.is_open()) m_acceptor.accept(m_socket, m_last_error);
            return m_socket.is_open();
        });
        if (!connected) throw std::runtime_error("nobody connected");
        return m_socket;
    }

    /// Waits for `size` bytes or the end of the stream.
    std::string read(std::size_t size = std::string::npos)
    {
        std::string received;
        asio::read(socket(), asio::dynamic_buffer(received, size), m_last_error);
        return received;
    }

    bool ended_cleanly() const { return m_last_error == asio::error::eof; }

    void reset()
    {
        socket().set_option(asio::socket_base::linger(true, 0));
        m_socket.close();
    }

private:
    io_context m_io;
    asio::ip::tcp::acceptor m_acceptor{m_io, {asio::ip::address_v4::loopback(), 0}};
    asio::ip::tcp::socket m_socket{m_io};
    error_code m_last_error;
};

}  // namespace vemo::test
