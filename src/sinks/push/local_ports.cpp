#include "sinks/push/local_ports.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/random.h"

#include <atomic>

namespace vemo {

namespace {

constexpr std::uint16_t first_local_port = 30001;
constexpr std::uint16_t last_local_port = 40000;
constexpr std::uint16_t reserved_local_port = 37710;
constexpr int range_size = last_local_port - first_local_port + 1;

std::uint16_t port_after(std::uint16_t port)
{
    if (port >= last_local_port) return first_local_port;
    return static_cast<std::uint16_t>(port + (port + 1 == reserved_local_port ? 2 : 1));
}

/// The port that the sequence handed out last, or before which it starts.
std::atomic<std::uint16_t>& sequence_place()
{
    static std::atomic<std::uint16_t> s_place =
        static_cast<std::uint16_t>((port_random_generator() + now_ms()) % range_size + first_local_port - 1);
    return s_place;
}

/// Any port of the range, each as likely.
std::uint16_t random_local_port()
{
    constexpr int port_count = range_size - 1;
    const auto port = static_cast<std::uint16_t>(port_random_generator() % port_count + first_local_port);
    return port < reserved_local_port ? port : static_cast<std::uint16_t>(port + 1);
}

}  // namespace

std::uint16_t choose_local_port()
{
    std::atomic<std::uint16_t>& place = sequence_place();
    std::uint16_t port = place;
    while (!place.compare_exchange_weak(port, port_after(port))) {
    }
    return port_after(port);
}

std::optional<std::uint16_t> bind_in_local_range(const std::function<port_bind(std::uint16_t)>& bind)
{
    // The sessions of each process take their ports one after the other, so another process's streams hold
    // runs of them, which can outlast the consecutive tries. Ports drawn from the whole range then meet a
    // taken one only as often as the range is taken, runs or not.
    // The first round tries the next ports of the sequence whatever made a bind fail. The ports drawn after
    // it are for a range that others fill, so they are tried only when every port so far was in use.
    bool only_in_use = true;
    for (int attempt = 0; attempt < consecutive_port_tries; ++attempt) {
        const std::uint16_t port = choose_local_port();
        const port_bind outcome = bind(port);
        if (outcome == port_bind::bound) return port;
        if (outcome == port_bind::failed) only_in_use = false;
    }
    if (!only_in_use) return std::nullopt;
    for (int attempt = 0; attempt < scattered_port_tries; ++attempt) {
        const std::uint16_t port = random_local_port();
        const port_bind outcome = bind(port);
        if (outcome == port_bind::bound) {
            sequence_place() = port;
            return port;
        }
        if (outcome == port_bind::failed) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vemo
