#pragma once

#include "core/common/protocol/record.h"

namespace vemo {

/// How a stream uses forward error correction. The sender proposes settings in its connect request; the
/// connect reply and a peer-to-peer target may dictate others.
struct fec_settings {
    bool enabled = false;
    bool adaptive = false;       ///< The overhead follows the network, up to `overhead`.
    std::int32_t overhead = 0;   ///< In percent. A peer may send any value, negative ones too.
    std::int32_t block_ms = 30;  ///< The time that one FEC block covers.
    char code = 'T';             ///< The letter of the erasure code, 'T' or 'U'.

    /// The wire form is the 12-byte FEC block.
    bool encode(byte_writer& out) const;
    static fec_settings decode(byte_view block);

    bool operator==(const fec_settings&) const = default;
};

/// The name of the FEC settings as a block of a message.
using peer_link_block = fec_settings;

}  // namespace vemo
