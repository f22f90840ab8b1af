#pragma once

#include "core/common/runtime/asio.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo {

/// What a `MulticastNetwork` listens to. Addresses are IPv4 or IPv6 literals. A plain value.
struct multicast_settings {
    /// Empty, or an address that is not multicast, makes a unicast receiver on the local address.
    std::string group{};
    /// One socket for each; a datagram's socket index is the place of its port here.
    std::vector<std::uint16_t> ports{};
    /// The one sender to ask for, or empty for any. "localhost" is the loopback address.
    std::string source{};
    /// The interface to join on, or empty for the system's choice. "localhost" is the loopback address.
    std::string local_address{};
    /// The multicast hop limit, 0 to 255.
    std::uint16_t hops = 1;
    std::string device{};
    std::uint8_t tos = 0;
    /// Above 0, each datagram gets a heap buffer of this size in place of one from the pool.
    int datagram_buffer_size = 0;
};

/// The addresses of a `multicast_settings`, parsed. A group has the family of the local address.
struct multicast_addresses {
    ip_address group;
    ip_address local;
    std::optional<ip_address> source;

    /// Logs what is wrong and gives nothing when a text does not parse or the families differ.
    static std::optional<multicast_addresses> parse(const multicast_settings& settings);
};

}  // namespace vemo
