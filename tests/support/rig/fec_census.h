// Counts a stream's FEC packets once each, however often they come: padding sends an FEC packet again, and a
// relay may duplicate one. Owned by a stream session; used under the receiver's mutex.
#pragma once

#include "support/rig/wire.h"

#include <set>
#include <utility>

namespace vemo::rig {

class fec_census {
public:
    /// Notes an FEC packet. `near` is any recent sequence number, by which its block's numbers are extended.
    void note(byte_view packet, std::int64_t near);
    /// The FEC packets that came, each once: never more than went out.
    std::uint64_t distinct() const { return m_distinct; }
    /// Whether an FEC packet has come more than once.
    bool repeated() const { return m_repeated; }

private:
    /// By the block's first sequence number and the packet's index in the block.
    std::set<std::pair<std::int64_t, int>> m_seen;
    std::uint64_t m_distinct = 0;
    bool m_repeated = false;
};

}  // namespace vemo::rig
