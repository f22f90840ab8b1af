/*
 * Joins one or two UDP sockets into one listening place. The constructor binds the main socket,
 * and bind_with_twin() adds the one on ::1; afterwards an empty m_twin makes the methods work with
 * the main socket alone. Sending picks a socket by the family of the target, while waiting and
 * receiving cover both.
 */
#include "support/rig/listening_port.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vemo::rig {

namespace {

// A try fails only when the port that is free on 127.0.0.1 is taken on ::1, which few are.
constexpr int most_tries = 100;

// The first error comes from a system without the IPv6 family, the second from one where ::1 is
// not assigned.
bool means_no_ipv6(const std::system_error& failure)
{
    const int error = failure.code().value();
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
}

}  // namespace

listening_port::listening_port(const endpoint& local, bool ipv6_too)
{
    if (!ipv6_too) {
        m_main.emplace(local);
        return;
    }
    if (local.address != "127.0.0.1")
        throw std::invalid_argument("only a port on 127.0.0.1 has a twin on ::1, not one on " +
                                    local.address);
    bind_with_twin(local);
}

void listening_port::bind_with_twin(const endpoint& local)
{
    for (int attempt = 0; attempt < most_tries; ++attempt) {
        // Replaces the socket of the try before, so with port 0 each round gets a new choice of
        // port.
        m_main.emplace(local);
        try {
            m_twin.emplace(endpoint{.address = "::1", .port = m_main->local().port});
            return;
        } catch (const std::system_error& failure) {
            // The main socket stays bound and m_twin stays empty, which is a complete result here.
            if (means_no_ipv6(failure)) return;
            // A port that was asked for is taken, and there is no other to try.
            if (failure.code().value() != EADDRINUSE || local.port != 0) throw;
        }
    }
    throw std::system_error(EADDRINUSE, std::generic_category(),
                            "found no port free on both 127.0.0.1 and ::1 in " + std::to_string(most_tries) +
                                " tries");
}

bool listening_port::listens_on_ipv6() const
{
    return m_twin || is_ipv6(local());
}

const udp_socket& listening_port::toward(const endpoint& to) const
{
    return m_twin && is_ipv6(to) ? *m_twin : *m_main;
}

bool listening_port::wait(duration timeout) const
{
    if (!m_twin) return m_main->wait(timeout);
    std::array<pollfd, 2> watched{{{.fd = m_main->descriptor(), .events = POLLIN, .revents = 0},
                                   {.fd = m_twin->descriptor(), .events = POLLIN, .revents = 0}}};
    // Fractions of a millisecond are cut off, so 1.5 ms waits 1 ms. A timeout and a poll error
    // both give false.
    return poll(watched.data(), watched.size(), static_cast<int>(timeout / 1ms)) > 0;
}

int listening_port::receive(const udp_socket::handler& on_datagram)
{
    const int count = m_main->receive(on_datagram);
    return m_twin ? count + m_twin->receive(on_datagram) : count;
}

std::vector<int> listening_port::descriptors() const
{
    if (!m_twin) return {m_main->descriptor()};
    return {m_main->descriptor(), m_twin->descriptor()};
}

}  // namespace vemo::rig
