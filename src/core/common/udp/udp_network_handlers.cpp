// UDPNetwork: which handler belongs to which endpoint.

#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_server.h"
#include "core/common/udp/handlers_map.h"
#include "core/common/udp/udp_network.h"

namespace vemo {

void UDPNetwork::addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                            const srp_credentials& srp)
{
    if (m_finished) return;

    if (has_accept_handlers() && !m_single.find(endpoint).handler) {
        VEMO_LOG(info, general) << "UDPNetwork::addHandler from=" << endpoint << " this=" << this;
        return add_to_table(endpoint, std::move(handler));
    }

    VEMO_LOG(info, general) << "UDPNetwork::addHandler from=" << endpoint << "  this=" << this;
    const bool wants_dtls = handler && handler->autodtls();
    const auto ticket = m_single.assign(endpoint, std::move(handler));
    if (m_finished) return m_single.release_handler(ticket);  // A stop on another thread has missed it.
    if (wants_dtls) post_dtls_client_setup(endpoint, ticket, srp);
}

void UDPNetwork::removeHandler(const udp_endpoint& endpoint)
{
    VEMO_LOG(info, general) << "UDPNetwork::removeHandler - from=" << endpoint << " this=" << this;

    if (!has_accept_handlers() || m_single.find(endpoint).handler) {
        m_single.clear();
        VEMO_LOG(debug, general) << "UDPNetwork::removeHandler - client this=" << this;
    } else if (m_maps.empty()) {
        VEMO_LOG(warning, general) << "UDPNetwork::removeHandler - cant find handler from=" << endpoint
                                   << " this=" << this;
    }
    // The entry may date from a time when there was an accept handler.
    remove_from_table(endpoint);
}

void UDPNetwork::eraseHandler(const udp_endpoint& endpoint)
{
    VEMO_LOG(info, general) << "UDPNetwork::eraseHandler from=" << endpoint << " - this=" << this;

    auto* const map = map_of(endpoint);
    if ((map && map->erase(endpoint)) || !has_accept_handlers()) return;
    VEMO_LOG(warning, general) << "UDPNetwork::eraseHandler - cant find handler from=" << endpoint
                               << " this=" << this;
}

void UDPNetwork::set_accept_handlers(std::shared_ptr<udp_receive_handler> handlers)
{
    m_accept_handlers.store(std::move(handlers));
}

bool UDPNetwork::has_accept_handlers() const
{
    return !m_accept_handlers.empty();
}

handlers_map* UDPNetwork::map_of(const udp_endpoint& endpoint) const
{
    return m_maps.empty() ? nullptr : m_maps[endpoint.port() % m_maps.size()].get();
}

std::shared_ptr<const handler_entry> UDPNetwork::find_entry(const udp_endpoint& endpoint) const
{
    const auto* const map = map_of(endpoint);
    return map ? map->find(endpoint) : nullptr;
}

std::shared_ptr<udp_receive_handler> UDPNetwork::table_handler(const udp_endpoint& endpoint) const
{
    const auto entry = find_entry(endpoint);
    return entry ? entry->handler : nullptr;
}

void UDPNetwork::add_to_table(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler)
{
    auto* const map = map_of(endpoint);
    if (!map) return;

    std::shared_ptr<dtls_server> session;
    if (m_dtls_server && !map->find(endpoint)) {
        session = make_dtls_server(endpoint, *map);
        if (!session) return;
    }

    const bool is_new = map->add(endpoint, {std::move(handler), session});
    if (session && is_new) session->trigger_death_timer();
    if (session && !is_new) session->stop();
    if (m_finished) remove_from_table(endpoint);  // A stop on another thread has missed it.
}

void UDPNetwork::remove_from_table(const udp_endpoint& endpoint)
{
    const auto* const map = map_of(endpoint);
    if (map && map->remove(endpoint)) eraseHandler(endpoint);
}

}  // namespace vemo
