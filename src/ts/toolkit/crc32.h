/// The checksum of PSI and SCTE-35 sections. Callable from any thread.
#pragma once

#include "core/common/runtime/bytes.h"

#include <cstdint>

namespace vemo {

/// CRC-32/MPEG-2 of the bytes; 0 for a null pointer. A section followed by its own CRC sums to 0.
std::uint32_t crc32_mpeg2(byte_view data);

}  // namespace vemo
