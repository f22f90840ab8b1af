// Transport-stream data for tests that need no real video.
#pragma once

#include "support/rig/wire.h"

namespace vemo::rig {

/// Seven transport-stream packets: what a host normally sends in one call.
constexpr std::size_t unit_size = 7 * ts_packet_size;

/// Whole packets on one PID, with counting continuity and seeded payloads. Every third packet is half
/// stuffing, so compression has something to do; there are no null packets, so it loses nothing.
bytes synthetic_stream(std::size_t units, std::uint32_t seed = 1);

}  // namespace vemo::rig
