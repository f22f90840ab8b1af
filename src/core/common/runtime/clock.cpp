/*
 * Reads the kernel's precise or coarse monotonic clock, or the replacement source when one is set,
 * and derives the millisecond, microsecond and 90 kHz readings from it.
 */
#include "core/common/runtime/clock.h"

#include <ctime>

namespace vemo {
namespace {

clock::time_point read_clock(clock::source replacement, clockid_t id) noexcept
{
    if (replacement) return clock::time_point(replacement());
    timespec time{};
    clock_gettime(id, &time);
    return clock::time_point(std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
}

}  // namespace

clock::time_point clock::now() noexcept
{
    return read_clock(s_replacement, CLOCK_MONOTONIC);
}

clock::time_point clock::coarse_now() noexcept
{
    return read_clock(s_replacement, CLOCK_MONOTONIC_COARSE);
}

std::int64_t now_ms() noexcept
{
    return clock::coarse_now().time_since_epoch() / 1ms;
}

std::uint32_t now_ms32() noexcept
{
    return static_cast<std::uint32_t>(now_ms());
}

std::int64_t now_us() noexcept
{
    return clock::now().time_since_epoch() / 1us;
}

std::int64_t now_90khz() noexcept
{
    // Multiplying first keeps precision: 150 us gives 13 ticks, where dividing first would give 9.
    return now_us() * 9 / 100;
}

void sleep_ms(int ms) noexcept
{
    // Split because nanosleep() rejects a tv_nsec of a full second or more: 2500 ms becomes 2 s
    // and 500'000'000 ns.
    const timespec time{.tv_sec = ms / 1000, .tv_nsec = ms % 1000 * 1'000'000L};
    nanosleep(&time, nullptr);
}

void sleep_1ms() noexcept
{
    sleep_ms(1);
}

}  // namespace vemo
