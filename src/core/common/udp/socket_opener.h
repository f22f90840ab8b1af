#pragma once

#include "core/common/udp/udp_socket_provider.h"

namespace vemo {

/// The steps from a `socket_settings` to a bound socket, which both providers share.
/// It lives on the stack of one `Create`; a socket that is not taken from it is closed.
class socket_opener {
public:
    struct options {
        /// What the log lines begin with.
        const char* log_name = "";
        /// Also logs the steps that succeed.
        bool log_steps = false;
        bool reuse_address = false;
    };

    socket_opener(io_context& io_service, const socket_settings& settings, const options& style)
        : m_settings(settings), m_options(style), m_socket(io_service)
    {}

    /// False when an address does not parse.
    bool choose_local_endpoint();
    /// Where IPv6 is missing, its wildcard and loopback addresses give way to those of IPv4.
    bool open_and_bind();

    const udp_endpoint& local_endpoint() const { return m_local; }
    /// Why the address or the bind failed; empty until then.
    const error_code& error() const { return m_error; }
    udp_socket::native_socket take_socket() { return std::move(m_socket); }

private:
    void open();
    void log_open(const error_code& error) const;
    void fall_back_to_ipv4(const error_code& ipv6_error);
    void set_buffer_sizes();
    void set_options();
    void set_ttl();
    void warn_on(const error_code& error, const std::string& step) const;

    const socket_settings& m_settings;
    const options m_options;
    udp_socket::native_socket m_socket;
    ip_address m_remote;
    udp_endpoint m_local;
    error_code m_error;
};

}  // namespace vemo
