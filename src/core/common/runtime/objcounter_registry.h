#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "core/common/runtime/live_counter.h"

namespace vemo {

class chunked_buffer_pool;
class dynamic_buffer_pool;

/// Knows where the live-object counters and the live buffer pools are, so that a debugger or a leak test can
/// find them. One for the process; usable from any thread, also while the process exits.
class objcounter_registry {
public:
    static objcounter_registry& instance();

    void register_counter(const std::string& name, const objcounter& counter);
    void add_chunked_pool(const chunked_buffer_pool* pool);
    void remove_chunked_pool(const chunked_buffer_pool* pool);
    void add_dynamic_pool(const dynamic_buffer_pool* pool);
    void remove_dynamic_pool(const dynamic_buffer_pool* pool);

    /// Nothing when no object of that class was ever made.
    std::optional<std::int64_t> count_of(const std::string& name) const;
    std::size_t pool_count() const;

private:
    mutable std::mutex m_mutex;
    tsl::robin_set<const chunked_buffer_pool*> m_chunked_pools;
    tsl::robin_set<const dynamic_buffer_pool*> m_dynamic_pools;
    tsl::robin_map<std::string, const objcounter*> m_counters;
};

}  // namespace vemo
