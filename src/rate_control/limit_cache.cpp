/*
 * Keeps one map from destination to packet rate and step for the whole process, with lookups
 * returning copies made under the mutex.
 */
#include "rate_control/limit_cache.h"

#include "core/common/runtime/immortal.h"

namespace vemo {

limit_cache& limit_cache::instance()
{
    static immortal<limit_cache> cache;
    return *cache;
}

std::optional<limit_cache::entry> limit_cache::find(const boost::asio::ip::address& destination) const
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(destination);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
}

bool limit_cache::store(const boost::asio::ip::address& destination, entry value)
{
    const std::lock_guard lock(m_mutex);
    const auto [position, inserted] = m_entries.try_emplace(destination, value);
    // try_emplace leaves an existing entry untouched, so its old limit can still be compared. A
    // changed step alone is not stored.
    if (!inserted && position->second.limit == value.limit) return false;
    position->second = value;
    return true;
}

}  // namespace vemo
