/*
 * Keeps locators in a list ordered by last use, with a map from block size to list node. A hit
 * moves its node to the front; a miss on a full cache drops the last node first.
 */
#include "reliability/erasure/rs_code_cache.h"

#include <algorithm>

namespace vemo {

rs_code_cache& rs_code_cache::of_this_thread()
{
    thread_local rs_code_cache cache;
    return cache;
}

std::shared_ptr<const position_table> rs_code_cache::source_locator(unsigned n, unsigned k)
{
    const uint32_t key = n << 16 | k;
    if (const auto found = m_by_key.find(key); found != m_by_key.end()) {
        // Splicing moves the node without invalidating iterators, so the map's entry stays
        // correct.
        m_recent.splice(m_recent.begin(), m_recent, found->second);
        return found->second->locator;
    }

    if (m_recent.size() >= capacity) {
        // The key is read from the node, so the map entry has to go before the node does.
        m_by_key.erase(m_recent.back().key);
        m_recent.pop_back();
    }
    position_table marks{};
    std::fill_n(marks.begin(), k, 1);
    m_recent.push_front({key, std::make_shared<const position_table>(compute_locator(marks))});
    m_by_key.emplace(key, m_recent.begin());
    return m_recent.front().locator;
}

}  // namespace vemo
