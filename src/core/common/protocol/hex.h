#pragma once

#include "core/common/protocol/record.h"

#include <string_view>

namespace vemo {

/// Converts pairs of hexadecimal digits of either case. A text of odd length gives false and leaves `out`
/// alone; any other character gives false and leaves the bytes converted so far, followed by zeros.
bool hex_to_bytes(std::string_view text, byte_list& out);

}  // namespace vemo
