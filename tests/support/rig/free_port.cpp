/*
 * Binds sockets to random ports of a range. bind_free_port() draws ports until bind() accepts one,
 * and free_loopback_port() runs it on a short-lived socket of its own, just to learn a free
 * number. A taken port leads to another try, while any other error ends the search.
 */
#include "support/rig/free_port.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace vemo::rig {

namespace {

// Only a taken port fails a try, so all of them fail only when nearly the whole range is taken.
constexpr int most_tries = 100;

// The port field belongs to a different structure for each family; whatever is not AF_INET6 is
// treated as IPv4.
void set_port(sockaddr* address, std::uint16_t port)
{
    if (address->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
}

std::string text(port_range range)
{
    return "a port from " + std::to_string(range.first) + " to " + std::to_string(range.last);
}

}  // namespace

std::uint16_t bind_free_port(int descriptor, sockaddr* address, socklen_t size, port_range range)
{
    // Parallel test programs start from different seeds, so they seldom try the same ports.
    thread_local std::mt19937 random{std::random_device{}()};
    // Both ends are included, and `first` must not exceed `last`.
    std::uniform_int_distribution<int> pick(range.first, range.last);
    for (int attempt = 0; attempt < most_tries; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        // Overwrites the caller's address, which holds the bound port after success and the last
        // one tried after a failure.
        set_port(address, port);
        if (bind(descriptor, address, size) == 0) return port;
        // errno is saved first, since building the message could change it.
        if (const int error = errno; error != EADDRINUSE)
            throw std::system_error(error, std::generic_category(), "cannot bind to " + text(range));
    }
    throw std::system_error(EADDRINUSE, std::generic_category(),
                            "found no free one in " + std::to_string(most_tries) + " tries of " +
                                text(range));
}

std::uint16_t free_loopback_port(int type)
{
    const int descriptor = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "cannot open a socket");
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    try {
        const std::uint16_t port =
            bind_free_port(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Closing gives the port up, so that the caller's program can bind it.
        close(descriptor);
        return port;
    } catch (const std::system_error&) {
        close(descriptor);
        throw;
    }
}

}  // namespace vemo::rig
