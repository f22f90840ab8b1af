#pragma once

#include "core/common/udp/udp_socket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vemo {

/// How a provider opens its socket.
struct socket_settings {
    /// The peer's address, or empty. It only decides the family of the local address.
    std::string remote_ip{};
    /// 0 lets the system choose.
    std::uint16_t local_port = 0;
    /// An address, "Localhost" for the loopback address, or empty for the wildcard. With no peer either,
    /// the wildcard takes both IPv6 and IPv4.
    std::string local_ip{};
    /// Makes `ttl` a multicast hop count.
    bool multicast = false;
    /// 0 keeps the system's default.
    std::uint16_t ttl = 0;
    int receive_buffer_size = 0;  ///< In bytes.
    int send_buffer_size = 0;     ///< In bytes.
    /// Forbids IP fragmentation.
    bool nofrag = false;
    std::string device{};
    std::uint8_t tos = 0;
};

/// Opens, and in the end gives back, the socket for one bind record of a network.
/// The network owns it. `Create` and `release` may run on different threads, but not at the same time.
class UDPSocketProvider {
public:
    virtual ~UDPSocketProvider() = default;

    /// Opens, configures and binds the socket. An option that the system refuses is only logged.
    /// Throws `std::out_of_range` for a multicast hop count above 255.
    virtual bool Create(const socket_settings& settings) = 0;
    /// Gives the socket back and ends its receive. Calling it again does nothing.
    virtual void release() = 0;

    udp_socket& get_socket() const { return *m_socket; }
    /// For a reader that may outlive the provider; it then finds the socket closed.
    const std::shared_ptr<udp_socket>& get_socket_ptr() const { return m_socket; }
    /// The port that the socket is bound to; 0 when it is not open.
    std::uint16_t local_port() const { return m_socket->local_port(); }
    /// The endpoint that was asked for, so with port 0 where the system chose the port.
    const udp_endpoint& local_endpoint() const { return m_local_endpoint; }
    /// Why the last `Create` failed, such as a port in use; empty when it succeeded.
    const error_code& open_error() const { return m_open_error; }

protected:
    explicit UDPSocketProvider(io_context& io_service)
        : m_io_service(io_service), m_socket(std::make_shared<udp_socket>(io_service))
    {}

    io_context& m_io_service;
    const std::shared_ptr<udp_socket> m_socket;
    udp_endpoint m_local_endpoint;
    error_code m_open_error;
};

}  // namespace vemo
