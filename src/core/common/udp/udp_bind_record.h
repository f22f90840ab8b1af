#pragma once

#include <cstdint>
#include <string>

namespace vemo {

/// Describes one socket that a network opens when it starts. A plain value.
struct udp_bind_record {
    /// Address of the peer, or empty. It only decides the family of the local address.
    std::string remote_ip{};
    /// 0 lets the system choose.
    std::uint16_t local_port = 0;
    /// An address, "Localhost" for the loopback address, or empty for the wildcard.
    std::string local_ip{};
    /// Network device to bind the socket to, or empty.
    std::string device{};
    /// IP type-of-service byte; 0 takes the network's default.
    std::uint8_t tos = 0;
    /// Kept for the network's users; the socket does not depend on them.
    std::int32_t custom_mtu = 0;
    std::int32_t custom_mtu_filling_time = 0;
};

}  // namespace vemo
