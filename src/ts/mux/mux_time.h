/// The muxer's times: 90 kHz ticks that wrap at 33 bits.
#pragma once

#include "ts/toolkit/ts_packet.h"

#include <cstdint>
#include <optional>

namespace vemo {

/// Every count of ticks is a valid time, so one that is not known has to say so.
using optional_time = std::optional<std::int64_t>;

inline constexpr std::int64_t ticks_per_ms = 90;
inline constexpr std::int64_t ticks_per_second = 90'000;
/// Times further apart than this belong to different time lines.
inline constexpr std::int64_t max_time_distance = 30 * ticks_per_second;
inline constexpr std::int64_t ts_packet_bits = ts_packet_size * 8;
/// Divided by a bitrate, this gives the ticks that one packet takes.
inline constexpr std::int64_t packet_ticks_at_one_bps = ts_packet_bits * ticks_per_second;

constexpr std::int64_t wrap_time(std::int64_t ticks)
{
    return ticks & static_cast<std::int64_t>(ts_timestamp_mask);
}

/// `a - b` the short way round the wrap.
constexpr std::int64_t time_difference(std::int64_t a, std::int64_t b)
{
    constexpr std::int64_t half_range = std::int64_t{1} << 32;
    return wrap_time(a - b + half_range) - half_range;
}

/// How log lines show a time.
constexpr std::int64_t shown(optional_time time)
{
    return time.value_or(-1);
}

}  // namespace vemo
