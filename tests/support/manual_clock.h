#pragma once

#include "core/common/runtime/clock.h"

namespace vemo::test {

/// While it lives, the library's time and timers follow this clock. Make it before arming any timer.
/// After advance(), the next poll of an event loop runs the timers that have come due.
class manual_clock {
public:
    enum class mode {
        /// Time moves only by advance().
        frozen,
        /// Time moves on by itself, and advance() makes it jump.
        running
    };

    explicit manual_clock(mode how = mode::frozen)
    {
        // A whole second, so that sums of milliseconds and ticks come out even.
        s_offset_ns = how == mode::frozen ? std::chrono::ceil<std::chrono::seconds>(real_time()) / 1ns : 0;
        clock::replace(how == mode::frozen ? offset : real_time_plus_offset);
    }

    manual_clock(const manual_clock&) = delete;
    ~manual_clock() { clock::replace(nullptr); }

    void advance(clock::duration step) { s_offset_ns += step / 1ns; }

private:
    static clock::duration real_time() noexcept
    {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
    static clock::duration offset() noexcept { return clock::duration(s_offset_ns); }
    static clock::duration real_time_plus_offset() noexcept { return real_time() + offset(); }

    static inline std::atomic<std::int64_t> s_offset_ns{0};
};

}  // namespace vemo::test
