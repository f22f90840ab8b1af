#pragma once

#include <atomic>
#include <cstdint>

namespace vemo {

using objcounter = std::atomic<std::int64_t>;

/// Records `counter` in the process-wide registry. The first counter of a name stays.
void register_objcounter(const char* name, const objcounter& counter);

/// A member that counts the live objects of class `Owner`, for its constructor's and destructor's log lines.
/// Given a name, the count is also entered in the registry. Usable from any thread.
///
///     live_counter<data_sink> m_live{"data_sink"};
template <class Owner>
class live_counter {
public:
    live_counter() { ++s_count; }
    explicit live_counter(const char* name) : live_counter()
    {
        [[maybe_unused]] static const bool registered = (register_objcounter(name, s_count), true);
    }
    live_counter(const live_counter&) : live_counter() {}
    live_counter& operator=(const live_counter&) { return *this; }
    ~live_counter() { --s_count; }

    /// The objects alive, this one included: what a constructor prints.
    static std::int64_t count() { return s_count; }
    /// The objects alive besides this one: what a destructor prints.
    std::int64_t others() const { return s_count - 1; }

private:
    static inline objcounter s_count{0};
};

}  // namespace vemo
