#include "core/common/udp/udp_shared_socket_provider.h"

#include "core/common/runtime/immortal.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/socket_opener.h"
#include "core/common/udp/socket_option.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace vemo {

namespace {

struct shared_socket_registry {
    struct entry {
        int descriptor = -1;
        int shares = 0;
    };

    std::mutex mutex;
    std::map<udp_endpoint, entry> sockets;  // By the endpoint that they are bound to.
};

shared_socket_registry& registry()
{
    static immortal<shared_socket_registry> instance;
    return *instance;
}

/// Opens the socket and registers it with no shares yet. Needs the registry's mutex.
std::optional<udp_endpoint> open_and_register(socket_opener& opener)
{
    if (!opener.open_and_bind()) return std::nullopt;
    auto socket = opener.take_socket();
    set_socket_option(socket.native_handle(), SOL_SOCKET, SO_REUSEADDR, 1);

    error_code error;
    const auto bound = socket.local_endpoint(error);
    if (error) return std::nullopt;

    // A request that fell back to IPv4 can arrive at an endpoint that is known. The older socket stays.
    const auto [entry, is_new] = registry().sockets.try_emplace(bound);
    if (is_new) entry->second.descriptor = socket.release(error);
    return bound;
}

}  // namespace

UDPSharedSocketProvider::~UDPSharedSocketProvider()
{
    VEMO_LOG(debug, general) << "UDPSharedSocketProvider::~UDPSharedSocketProvider()";
    release();
}

bool UDPSharedSocketProvider::Create(const socket_settings& settings)
{
    const std::lock_guard lock(registry().mutex);
    give_share_back();

    // With address reuse on, the system may choose a port that is taken; so then it is set after the bind.
    socket_opener opener(
        m_io_service, settings,
        {.log_name = "UDPSharedSocketProvider::Create", .reuse_address = settings.local_port != 0});
    const bool chosen = opener.choose_local_endpoint();
    m_open_error = opener.error();
    if (!chosen) return false;

    const auto requested = opener.local_endpoint();
    const auto bound = registry().sockets.contains(requested) ? requested : open_and_register(opener);
    m_open_error = opener.error();
    if (!bound || !take_share(*bound)) return false;

    m_local_endpoint = opener.local_endpoint();
    return true;
}

void UDPSharedSocketProvider::release()
{
    const std::lock_guard lock(registry().mutex);
    give_share_back();
}

bool UDPSharedSocketProvider::take_share(const udp_endpoint& bound)
{
    auto& entry = registry().sockets.at(bound);
    ++entry.shares;
    m_share = bound;

    const int descriptor = ::fcntl(entry.descriptor, F_DUPFD_CLOEXEC, 0);
    auto error = descriptor < 0 ? last_system_error() : error_code{};
    udp_socket::native_socket socket(m_io_service);
    if (!error) socket.assign(bound.protocol(), descriptor, error);
    if (!error) {
        m_socket->adopt(std::move(socket));
        return true;
    }

    VEMO_LOG(error, general) << "UDPSharedSocketProvider::Create: cannot share " << bound
                             << " - ec = " << error.message();
    m_open_error = error;
    if (descriptor >= 0) ::close(descriptor);
    give_share_back();
    return false;
}

void UDPSharedSocketProvider::give_share_back()
{
    if (!m_share) return;
    m_socket->close();

    const auto entry = registry().sockets.find(*m_share);
    m_share.reset();
    if (--entry->second.shares > 0) return;

    ::shutdown(entry->second.descriptor, SHUT_RDWR);
    ::close(entry->second.descriptor);
    registry().sockets.erase(entry);
}

}  // namespace vemo
