#pragma once

#include <cstdint>
#include <string>

#include "support/unique_descriptor.h"

namespace vemo::test {

/// A server on a free loopback port, chosen as the rig's servers choose theirs, that takes one connection and
/// reads only when asked to. Calls that need the connection wait for it, and throw if nobody connects.
class tcp_peer {
public:
    tcp_peer();
    tcp_peer(const tcp_peer&) = delete;
    ~tcp_peer();

    std::uint16_t port() const { return m_port; }

    /// Waits for `size` bytes or the end of the stream.
    std::string read(std::size_t size = std::string::npos);
    /// Whether the last read met an orderly end of the stream.
    bool ended_cleanly() const { return m_ended_cleanly; }

    void write(std::string_view text);
    void close();
    void reset();

private:
    int connection();

    unique_descriptor m_listener;
    unique_descriptor m_connection;
    std::uint16_t m_port = 0;
    bool m_ended_cleanly = false;
};

}  // namespace vemo::test
