/*
 * Keeps one process-wide table of named counters and two sets of live pools, as plain addresses
 * that it neither owns nor copies. Every access after instance() takes the same mutex, so a lookup
 * never meets a half-made change.
 */
#include "core/common/runtime/objcounter_registry.h"

#include "core/common/runtime/immortal.h"

namespace vemo {

void register_objcounter(const char* name, const objcounter& counter)
{
    objcounter_registry::instance().register_counter(name, counter);
}

objcounter_registry& objcounter_registry::instance()
{
    static immortal<objcounter_registry> instance;
    return *instance;
}

// The address is kept, so the counter must outlive every later lookup. A name that is already
// present keeps its first counter, because emplace does not overwrite.
void objcounter_registry::register_counter(const std::string& name, const objcounter& counter)
{
    std::lock_guard lock(m_mutex);
    m_counters.emplace(name, &counter);
}

void objcounter_registry::add_chunked_pool(const chunked_buffer_pool* pool)
{
    std::lock_guard lock(m_mutex);
    m_chunked_pools.insert(pool);
}

// A pool must be taken out before its memory goes, or its address stays in the set and is still
// counted. Removing an absent pool does nothing.
void objcounter_registry::remove_chunked_pool(const chunked_buffer_pool* pool)
{
    std::lock_guard lock(m_mutex);
    m_chunked_pools.erase(pool);
}

void objcounter_registry::add_dynamic_pool(const dynamic_buffer_pool* pool)
{
    std::lock_guard lock(m_mutex);
    m_dynamic_pools.insert(pool);
}

void objcounter_registry::remove_dynamic_pool(const dynamic_buffer_pool* pool)
{
    std::lock_guard lock(m_mutex);
    m_dynamic_pools.erase(pool);
}

std::optional<std::int64_t> objcounter_registry::count_of(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_counters.find(name);
    if (found == m_counters.end()) return std::nullopt;
    // The mutex guards the map, not the number: the count may change as soon as it is read.
    return found->second->load();
}

std::size_t objcounter_registry::pool_count() const
{
    std::lock_guard lock(m_mutex);
    return m_chunked_pools.size() + m_dynamic_pools.size();
}

}  // namespace vemo
