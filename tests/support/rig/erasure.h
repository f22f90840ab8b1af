// Both erasure codes, in the plainest form they have. In each, the symbols of a block are the values of one
// polynomial at different points, so any k of them give every other one by Lagrange interpolation.
#pragma once

#include "support/rig/wire.h"

namespace vemo::rig {

struct code_symbol {
    int position = 0;  ///< Sources hold positions 0 to k - 1, parity the ones after them.
    bytes data;
};

/// The symbol at `position` of code 'T' or 'U', from k symbols of one size at other, distinct positions.
bytes interpolate(char letter, std::span<const code_symbol> known, int position);

}  // namespace vemo::rig
