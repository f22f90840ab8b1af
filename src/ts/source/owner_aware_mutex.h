#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace vemo {

/// A plain, non-recursive mutex that a thread can ask whether it holds it. It is for calls that may come from
/// outside or from a callback that runs under the lock.
class owner_aware_mutex {
public:
    void lock()
    {
        m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    void unlock()
    {
        m_owner.store({}, std::memory_order_relaxed);
        m_mutex.unlock();
    }

    bool is_held_by_this_thread() const
    {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
};

}  // namespace vemo
