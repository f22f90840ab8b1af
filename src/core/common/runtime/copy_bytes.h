#pragma once

#include <algorithm>

#include "core/common/runtime/bytes.h"

namespace vemo {

/// Copies a payload and returns the end of the copy. The caller makes sure that it fits.
/// Use it instead of std::ranges::copy, which in GCC 12's library moves constant bytes one at a time.
inline std::uint8_t* copy_bytes(byte_view from, std::uint8_t* to)
{
    return std::copy_n(from.data(), from.size(), to);
}

}  // namespace vemo
