#include "core/common/udp/handlers_map.h"

#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_handler.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

namespace vemo {

std::size_t handlers_map::endpoint_hash::operator()(const udp_endpoint& endpoint) const
{
    // The table uses only the low bits, so every byte of the address and the port must reach them.
    const auto address = endpoint.address();
    const auto bytes = address.is_v6() ? address.to_v6().to_bytes()
                                       : make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    const std::uint16_t port = endpoint.port();
    std::array<char, sizeof bytes + sizeof port> key;
    std::memcpy(key.data(), bytes.data(), sizeof bytes);
    std::memcpy(key.data() + sizeof bytes, &port, sizeof port);
    return std::hash<std::string_view>{}({key.data(), key.size()});
}

handlers_map::entry_ptr handlers_map::find(const udp_endpoint& endpoint) const
{
    const auto current = snapshot();
    const auto found = current->find(endpoint);
    return found == current->end() ? nullptr : found->second;
}

bool handlers_map::add(const udp_endpoint& endpoint, handler_entry entry)
{
    table_ptr replaced;
    const std::lock_guard lock(m_writer_mutex);
    table next = *snapshot();
    entry_ptr& place = next[endpoint];
    const bool is_new = !place;
    place = std::make_shared<handler_entry>(
        handler_entry{entry.handler, is_new ? entry.session : place->session});
    if (is_new) {
        VEMO_LOG(info, general) << "UDPNetwork::handlers_map::add ep=" << endpoint << " size=" << next.size()
                                << " this=" << this;
    }
    replaced = publish(std::move(next));
    return is_new;
}

bool handlers_map::remove(const udp_endpoint& endpoint) const
{
    const auto entry = find(endpoint);
    if (entry && entry->session) {
        VEMO_LOG(debug, data_path) << "UDPNetwork::handlers_map::remove ep=" << endpoint << " size=" << size()
                                   << " this=" << this;
        entry->session->stop();
    }
    return entry != nullptr;
}

bool handlers_map::erase(const udp_endpoint& endpoint)
{
    table_ptr replaced;
    const std::lock_guard lock(m_writer_mutex);
    replaced = snapshot();
    if (!replaced->contains(endpoint)) return false;

    table next = *replaced;
    next.erase(endpoint);
    VEMO_LOG(debug, data_path) << "UDPNetwork::handlers_map::remove " << endpoint << " size=" << next.size();
    replaced = publish(std::move(next));
    return true;
}

void handlers_map::clear()
{
    std::unique_lock lock(m_writer_mutex);
    const auto replaced = publish({});
    lock.unlock();

    for (const auto& [endpoint, entry] : *replaced)
        if (entry->session) entry->session->stop();
    VEMO_LOG(debug, data_path) << "UDPNetwork::handlers_map::clear this=" << this;
}

handlers_map::table_ptr handlers_map::snapshot() const
{
    const std::lock_guard lock(m_table_mutex);
    return m_table;
}

handlers_map::table_ptr handlers_map::publish(table next)
{
    table_ptr published = std::make_shared<table>(std::move(next));
    const std::lock_guard lock(m_table_mutex);
    return std::exchange(m_table, std::move(published));
}

}  // namespace vemo
