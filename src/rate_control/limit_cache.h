#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/common/runtime/asio.h"

namespace vemo {

/// Remembers the packet rate that each destination took, so that the next upload there need not probe for it.
/// One for the process. It has its own mutex and calls nothing while holding it.
class limit_cache {
public:
    /// Both in packets/s.
    struct entry {
        std::uint32_t limit = 0;
        std::uint32_t step = 0;
    };

    static limit_cache& instance();

    std::optional<entry> find(const boost::asio::ip::address& destination) const;

    /// False, with nothing stored, when the destination already has this limit.
    bool store(const boost::asio::ip::address& destination, entry value);

private:
    mutable std::mutex m_mutex;
    std::map<boost::asio::ip::address, entry> m_entries;
};

}  // namespace vemo
