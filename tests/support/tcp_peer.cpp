/*
 * Plays the server side of a TCP connection for tests. The constructor binds and listens; reading,
 * writing and resetting go through `connection()`, which accepts the client on first need and then
 * hands out the same descriptor until `close()` drops it.
 */
#include "support/tcp_peer.h"

#include "support/rig/free_port.h"
#include "support/wait.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vemo::test {

// Non-blocking, so that accept4() returns at once and the time limit of `wait_until` holds. The
// accepted socket does not inherit this on Linux, so reads from it block.
tcp_peer::tcp_peer() : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    if (!m_listener) throw std::system_error(errno, std::generic_category(), "cannot open a socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_port = rig::bind_free_port(m_listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (::listen(m_listener.get(), SOMAXCONN) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot listen");
}

tcp_peer::~tcp_peer() = default;

int tcp_peer::connection()
{
    const bool connected = wait_until([&] {
        if (!m_connection) m_connection.reset(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(m_connection);
    });
    if (!connected) throw std::runtime_error("nobody connected");
    return m_connection.get();
}

std::string tcp_peer::read(std::size_t size)
{
    std::string received;
    std::array<char, 65536> chunk;
    while (received.size() < size) {
        const auto got = ::read(connection(), chunk.data(), std::min(chunk.size(), size - received.size()));
        // An error gives -1 and so counts as no orderly end, as does a read that got its bytes.
        m_ended_cleanly = got == 0;
        if (got <= 0) break;
        received.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return received;
}

void tcp_peer::write(std::string_view text)
{
    // MSG_NOSIGNAL turns a vanished peer into an exception instead of a fatal SIGPIPE.
    if (std::cmp_not_equal(::send(connection(), text.data(), text.size(), MSG_NOSIGNAL), text.size()))
        throw std::runtime_error("cannot write");
}

void tcp_peer::close()
{
    m_connection.reset();
}

void tcp_peer::reset()
{
    // With a linger time of zero, closing sends RST instead of FIN.
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(connection(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

}  // namespace vemo::test
