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
    reader in(packet, 2);
    const std::int64_t first = extend_sequence(in.u16(), near);
    in.u16();
    const int index = in.u16() >> 1 & 0xff;
    m_seen.erase(m_seen.begin(), m_seen.lower_bound({near - horizon, 0}));
    if (first < near - horizon) return;
    if (m_seen.emplace(first, index).second)
        ++m_distinct;
    else
        m_repeated = true;
}

}  // namespace vemo::rig
