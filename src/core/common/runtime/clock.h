#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vemo {

using namespace std::chrono_literals;

/// The library's only source of time, timers included: the monotonic clock, unless a test has put another
/// source in its place. Usable from any thread.
class clock {
public:
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<clock>;
    static constexpr bool is_steady = true;

    using source = duration (*)() noexcept;

    static time_point now() noexcept;
    /// Cheaper to read than now(), and up to one scheduler tick behind it.
    static time_point coarse_now() noexcept;

    /// Makes `replacement` the source of all time; null brings the system's clock back.
    static void replace(source replacement) noexcept { s_replacement = replacement; }
    static bool is_replaced() noexcept { return s_replacement.load(std::memory_order_relaxed) != nullptr; }

private:
    static inline std::atomic<source> s_replacement{nullptr};
};

/// Coarse milliseconds: the common clock of ages, keepalives and rate control.
std::int64_t now_ms() noexcept;
/// now_ms() in 32 bits. It wraps after 49.7 days, so only differences mean anything.
std::uint32_t now_ms32() noexcept;
std::int64_t now_us() noexcept;
/// Ticks of the transport-stream time base.
std::int64_t now_90khz() noexcept;

constexpr std::int64_t us_ticks_per_second()
{
    return 1'000'000;
}

/// Sleeps in real time, whatever the clock's source. A signal cuts the sleep short.
void sleep_ms(int ms) noexcept;
void sleep_1ms() noexcept;

}  // namespace vemo
