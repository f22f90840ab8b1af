#include "support/rig/fec_census.h"

namespace vemo::rig {

namespace {

// Beyond this the 16-bit numbers of a block no longer tell one block from another.
constexpr std::int64_t horizon = 32768;
constexpr std::size_t header_end = 8;

}  // namespace

// A packet older than the horizon may be one that was counted and forgotten: it is not counted again, so
// the count stays a lower bound.
void fec_census::note(byte_view packet, std::int64_t near)
{
    if (packet.size() < header_end) return;
    const fec_place place = fec_place_of(packet, near);
    m_seen.erase(m_seen.begin(), m_seen.lower_bound({near - horizon, 0}));
    if (place.first < near - horizon) return;
    if (m_seen.emplace(place.first, place.index).second)
        ++m_distinct;
    else
        m_repeated = true;
}

}  // namespace vemo::rig
