#pragma once

#include "reliability/erasure/gf16.h"

#include <list>
#include <map>
#include <memory>

namespace vemo {

/// Keeps the source locators of the block sizes used last, since each costs two transforms and a stream's
/// blocks come in few sizes. Each thread has its own, so it takes no lock.
class rs_code_cache {
public:
    static constexpr size_t capacity = 128;

    static rs_code_cache& of_this_thread();

    /// The locator of the positions 0 to k - 1. It outlives its place in the cache.
    std::shared_ptr<const position_table> source_locator(unsigned n, unsigned k);

private:
    struct entry {
        uint32_t key;
        std::shared_ptr<const position_table> locator;
    };

    std::list<entry> m_recent;  ///< Most recently used first.
    std::map<uint32_t, std::list<entry>::iterator> m_by_key;
};

}  // namespace vemo
