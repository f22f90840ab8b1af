#include "core/common/udp/single_endpoint.h"

#include "core/common/security/dtls_handler.h"

#include <utility>

namespace vemo {

namespace {

void stop_session(const std::shared_ptr<DTLSHandler>& session)
{
    if (session) session->stop();
}

}  // namespace

single_endpoint::ticket single_endpoint::assign(const udp_endpoint& endpoint,
                                                std::shared_ptr<udp_receive_handler> handler)
{
    std::unique_lock lock(m_mutex);
    const auto obsolete = endpoint == m_endpoint ? nullptr : std::move(m_route.session);
    m_endpoint = endpoint;
    m_route.handler.swap(handler);
    const ticket assigned = ++m_ticket;
    lock.unlock();

    stop_session(obsolete);
    return assigned;
}

single_endpoint::ticket single_endpoint::detach()
{
    std::unique_lock lock(m_mutex);
    const auto obsolete = std::move(m_route.session);
    m_endpoint = {};
    const ticket detached = ++m_ticket;
    lock.unlock();

    stop_session(obsolete);
    return detached;
}

void single_endpoint::release_handler(ticket detached)
{
    std::shared_ptr<udp_receive_handler> released;
    const std::lock_guard lock(m_mutex);
    if (detached == m_ticket) released = std::move(m_route.handler);
}

void single_endpoint::clear()
{
    release_handler(detach());
}

bool single_endpoint::install_session(ticket assigned, std::shared_ptr<DTLSHandler> session)
{
    std::unique_lock lock(m_mutex);
    if (assigned != m_ticket) return false;
    const auto obsolete = std::exchange(m_route.session, std::move(session));
    lock.unlock();

    stop_session(obsolete);
    return true;
}

void single_endpoint::drop_session()
{
    std::unique_lock lock(m_mutex);
    const auto obsolete = std::move(m_route.session);
    lock.unlock();

    stop_session(obsolete);
}

single_endpoint::route single_endpoint::current() const
{
    const std::lock_guard lock(m_mutex);
    return m_route;
}

single_endpoint::route single_endpoint::find(const udp_endpoint& endpoint) const
{
    const std::lock_guard lock(m_mutex);
    // Port 0 stands for "no endpoint", yet a forged datagram can name it as its source.
    return endpoint == m_endpoint && endpoint.port() != 0 ? m_route : route{};
}

}  // namespace vemo
