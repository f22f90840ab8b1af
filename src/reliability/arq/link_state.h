#pragma once

#include <cstdint>

namespace vemo {

/// What the sink knows about the path, as far as it bears on resending.
struct link_state {
    uint32_t interval_ms = 10;  ///< The least time between two resends of one packet.
    int loss = 0;               ///< In thousandths of a percent.
    uint8_t congestion = 0;     ///< In percent.
};

}  // namespace vemo
