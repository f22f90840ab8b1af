// The ports that the rig's servers take when a test gives them none.
//
// The library picks the local ports of its streams from 30001 to 40000 and logs an error for each one that is
// taken, even by a socket of another address or process. The system's own choice of a free port lies in its
// ephemeral range, usually 32768-60999, and so may be one of them. The rig's sockets choose for themselves,
// outside the library's range, so that a test that wants a quiet log does not depend on luck.
#pragma once

#include <sys/socket.h>

#include <cstdint>

namespace vemo::rig {

struct port_range {
    std::uint16_t first;
    std::uint16_t last;
};

constexpr port_range library_local_ports{30001, 40000};
constexpr port_range server_ports{40001, 60999};

/// Binds `descriptor` to `address`, whatever port it holds, on a port of `range` chosen at random; a taken
/// one is passed over, up to a bounded number of tries. Returns the port. Throws std::system_error at once
/// for any other error, and with EADDRINUSE, naming the range, when every try found its port taken. Safe on
/// any thread.
std::uint16_t bind_free_port(int descriptor, sockaddr* address, socklen_t size,
                             port_range range = server_ports);

/// A port of `server_ports` that is free on 127.0.0.1 for sockets of `type`, such as SOCK_DGRAM, for a
/// program that binds it itself. Another may take it first, so a program that cannot bind it should be
/// started again with another.
std::uint16_t free_loopback_port(int type);

}  // namespace vemo::rig
