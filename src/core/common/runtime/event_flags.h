#pragma once

#include <array>
#include <bitset>

#include "core/common/runtime/clock.h"

namespace vemo {

/// Up to 32 damped condition flags: a flag goes up at once, and comes down only when its condition has
/// stayed false for the hold time. A base of the sinks and sources, which serialise the calls.
class event_flags {
public:
    static constexpr unsigned flag_count = 32;

    explicit event_flags(std::chrono::seconds hold = 5s) : m_hold(hold) {}
    virtual ~event_flags() = default;

    /// Reports the current state of a flag's condition.
    void set(bool condition, unsigned flag);
    bool is_set(unsigned flag) const { return m_up.test(flag); }

protected:
    /// Takes every flag down at once, without calling `on_clear`.
    void clear_flags() { m_up.reset(); }

    /// Called from within set(), once for each change.
    virtual void on_set(unsigned /*flag*/) {}
    virtual void on_clear(unsigned /*flag*/) {}

private:
    std::chrono::seconds m_hold;
    std::bitset<flag_count> m_up;
    std::array<std::int64_t, flag_count> m_last_true_ms{};
};

}  // namespace vemo
