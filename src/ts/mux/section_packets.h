/// Cuts the sections of the muxer's own tables into packets.
#pragma once

#include "ts/toolkit/ts_packet.h"

#include <vector>

namespace vemo {

/// As many packets as the section needs, and one for an empty one. Their continuity counters are 0.
std::vector<ts_packet> section_packets(byte_view section, std::uint16_t pid);

}  // namespace vemo
