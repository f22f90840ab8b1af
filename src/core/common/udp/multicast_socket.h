#pragma once

#include "core/common/udp/multicast_settings.h"
#include "core/common/udp/udp_socket.h"

#include <memory>

namespace vemo {

/// The socket for one port of a `MulticastNetwork`, with its membership of the group.
/// The network owns it and calls it under its mutex.
class multicast_socket {
public:
    struct options {
        std::uint16_t port = 0;
        /// A socket that nobody reads joins nothing and keeps the system's receive buffer.
        bool receives = true;
        int receive_buffer_size = 0;  ///< In bytes.
    };

    multicast_socket(io_context& io_service, const multicast_addresses& addresses);
    /// Leaves the group and closes the socket, which ends its receive.
    ~multicast_socket();

    multicast_socket(const multicast_socket&) = delete;
    multicast_socket& operator=(const multicast_socket&) = delete;

    /// Binds to the group and joins it; without a multicast group, binds to the local address.
    bool open(const multicast_settings& settings, const options& use);

    const std::shared_ptr<udp_socket>& socket() const { return m_socket; }

private:
    enum class membership { join, leave };

    bool join(int descriptor);
    bool set_sending_options(udp_socket::native_socket& socket, int hops) const;
    error_code change_membership(int descriptor, membership change) const;
    error_code change_ipv4_membership(int descriptor, membership change) const;
    error_code change_ipv6_membership(int descriptor, membership change) const;

    io_context& m_io_service;
    const multicast_addresses m_addresses;
    const std::shared_ptr<udp_socket> m_socket;
    unsigned m_device_index = 0;
    bool m_joined = false;
};

}  // namespace vemo
