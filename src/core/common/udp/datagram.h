#pragma once

#include "core/common/udp/udp_receive_handler.h"

#include <cstdint>
#include <span>

namespace vemo {

/// The pieces of one outgoing datagram, in order.
using byte_ranges = std::span<const byte_view>;

/// What one read from a socket gave, on its way from the socket to a handler.
struct received_datagram {
    error_code error{};
    /// Empty after an error.
    buffer_handle buffer{};
    /// The length on the wire, which exceeds the buffer's when the datagram did not fit.
    std::size_t size = 0;
    int socket_index = 0;
    udp_endpoint sender{};
    receive_time time{};

    bool truncated() const { return buffer && size > buffer.size(); }

    bool deliver_to(udp_receive_handler& handler) const
    {
        return handler.handleReceive(error, size, buffer, socket_index, sender, time);
    }
};

}  // namespace vemo
