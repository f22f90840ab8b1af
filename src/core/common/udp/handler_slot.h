#pragma once

#include <memory>
#include <mutex>

namespace vemo {

class udp_receive_handler;

/// A receive handler that one thread may replace while another delivers to it. A member of a network.
class handler_slot {
public:
    std::shared_ptr<udp_receive_handler> load() const
    {
        const std::lock_guard lock(m_mutex);
        return m_handler;
    }

    bool empty() const
    {
        const std::lock_guard lock(m_mutex);
        return !m_handler;
    }

    /// The old handler is released after the lock, since its destructor may call the network.
    void store(std::shared_ptr<udp_receive_handler> handler)
    {
        const std::lock_guard lock(m_mutex);
        m_handler.swap(handler);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<udp_receive_handler> m_handler;
};

}  // namespace vemo
