#pragma once

#include "core/common/runtime/clock.h"

namespace vemo {

/// A millisecond clock that starts at now_ms() and runs `rate` times as fast. Immutable.
class scaled_clock {
public:
    explicit scaled_clock(double rate = 1.0) : m_rate(rate) {}

    std::int64_t now() const
    {
        const auto elapsed_ms = static_cast<double>(now_ms() - m_start_ms);
        return static_cast<std::int64_t>(static_cast<double>(m_start_ms) + elapsed_ms * m_rate + 0.5);
    }

private:
    double m_rate;
    std::int64_t m_start_ms = now_ms();
};

}  // namespace vemo
