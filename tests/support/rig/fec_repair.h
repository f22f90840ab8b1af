// Rebuilds a stream's missing packets from its FEC packets, and checks the parity of complete blocks.
// Owned by a stream session; used under the receiver's mutex.
#pragma once

#include "support/rig/erasure.h"

#include <map>

namespace vemo::rig {

class fec_repair {
public:
    struct outcome {
        std::vector<bytes> rebuilt;  ///< Whole media packets, headers included.
        int parity_right = 0;
        int parity_wrong = 0;
    };

    explicit fec_repair(bool check_parity) : m_check_parity(check_parity) {}

    /// Takes a media packet with the bytes it had when it was first sent.
    outcome add_source(std::int64_t sequence, byte_view packet);
    /// `near` is any recent sequence number, by which the block's 16-bit numbers are extended.
    outcome add_parity(byte_view packet, std::int64_t near);

private:
    struct source {
        std::int64_t sequence = -1;
        bytes packet;
    };
    struct block {
        char letter = 'T';
        int size = 0;
        std::map<int, bytes> parity;  ///< By position; emptied whenever the block is found complete.
    };

    void remember(std::int64_t sequence, byte_view packet);
    const bytes* find(std::int64_t sequence) const;
    outcome settle(std::int64_t first, block& entry);

    bool m_check_parity;
    std::vector<source> m_sources{4096};
    std::map<std::int64_t, block> m_blocks;  ///< By first sequence number.
};

}  // namespace vemo::rig
