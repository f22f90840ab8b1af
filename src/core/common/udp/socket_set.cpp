#include "core/common/udp/socket_set.h"

#include "core/common/udp/socket_option.h"
#include "core/common/udp/udp_socket_provider.h"

#include <utility>

namespace vemo {

namespace {

template <typename List>
bool has_index(const List& list, int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < list.size();
}

}  // namespace

void socket_set::assign(providers sockets, std::vector<udp_bind_record> records)
{
    const std::lock_guard lock(m_mutex);
    m_sockets.swap(sockets);
    m_records.swap(records);
}

socket_set::providers socket_set::take_all()
{
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_sockets, {});
}

std::optional<error_code> socket_set::send_to(int index, const udp_endpoint& endpoint,
                                              byte_ranges ranges) const
{
    const std::shared_lock lock(m_mutex);
    if (!has_index(m_sockets, index)) return std::nullopt;
    return m_sockets[static_cast<std::size_t>(index)]->get_socket().send_to(endpoint, ranges);
}

error_code socket_set::enable_broadcast(int index) const
{
    const std::shared_lock lock(m_mutex);
    if (!has_index(m_sockets, index)) return asio::error::bad_descriptor;
    const int descriptor = m_sockets[static_cast<std::size_t>(index)]->get_socket().descriptor();
    return set_socket_option(descriptor, SOL_SOCKET, SO_BROADCAST, 1);
}

error_code socket_set::connect(int index, const std::optional<udp_endpoint>& peer)
{
    // Sends hold the lock shared, so none is under way while the socket changes.
    const std::lock_guard lock(m_mutex);
    if (!has_index(m_sockets, index)) return asio::error::bad_descriptor;
    if (!has_index(m_records, index) || m_records[static_cast<std::size_t>(index)].local_port == 0)
        return asio::error::operation_not_supported;
    return m_sockets[static_cast<std::size_t>(index)]->get_socket().connect(peer);
}

std::shared_ptr<UDPSocketProvider> socket_set::find(int index) const
{
    const std::shared_lock lock(m_mutex);
    return has_index(m_sockets, index) ? m_sockets[static_cast<std::size_t>(index)] : nullptr;
}

std::size_t socket_set::size() const
{
    const std::shared_lock lock(m_mutex);
    return m_sockets.size();
}

std::optional<udp_bind_record> socket_set::record(int index) const
{
    const std::shared_lock lock(m_mutex);
    if (!has_index(m_records, index)) return std::nullopt;
    return m_records[static_cast<std::size_t>(index)];
}

std::size_t socket_set::record_count() const
{
    const std::shared_lock lock(m_mutex);
    return m_records.size();
}

}  // namespace vemo
