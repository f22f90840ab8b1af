#pragma once

#include <cstdint>

namespace vemo {

/// What the built-in live rule and a rate policy steer.
struct rate_targets {
    static constexpr int arq_rate_unset = -1;
    static constexpr int arq_rate_full = 10'000;

    std::uint64_t bitrate_limit = 0;  ///< Bits/s.
    int overhead = 0;                 ///< FEC, in percent.
    int arq_rate = arq_rate_unset;    ///< From 0 (no resends) to arq_rate_full. Only a policy sets it.

    bool operator==(const rate_targets&) const = default;
};

}  // namespace vemo
