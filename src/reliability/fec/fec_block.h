#pragma once

#include "core/common/runtime/buffer_handle.h"
#include "reliability/erasure/erasure_code.h"

#include <vector>

namespace vemo {

/// The run of media packets that one set of FEC packets protects. It holds their buffers and copies nothing.
/// Owned by the FEC transmitter, which reuses it from block to block.
class fec_block {
public:
    fec_block();

    /// `header` is empty when the payload starts with it. The bytes need not be final yet. A block that
    /// does not keep its packets only counts them, and can have no FEC packets.
    void add(const buffer_handle& header, const buffer_handle& payload, bool keep = true);
    void clear();

    size_t size() const { return m_count; }
    /// Every packet counted is held, so that the block can be coded.
    bool holds_packets() const { return m_packets.size() == m_count; }
    int64_t total_bytes() const { return m_total_bytes; }
    int64_t longest_packet() const { return m_longest_packet; }

    /// The media headers at both ends of a block that is not empty.
    const uint8_t* first_header() const { return m_packets.front().first_part.data(); }
    const uint8_t* last_header() const { return m_packets.back().first_part.data(); }

    /// Makes the packets the sources of `code`, until the block next changes. Returns the size of a symbol.
    size_t set_as_sources(erasure_code& code);

private:
    struct media_packet {
        buffer_handle first_part;    ///< The header, or the whole packet.
        buffer_handle payload_part;  ///< Empty when the first part is the whole packet.
        std::array<uint8_t, 2> length;
    };

    std::vector<media_packet> m_packets;
    std::vector<symbol_view> m_symbols;
    size_t m_count = 0;
    int64_t m_total_bytes = 0;
    int64_t m_longest_packet = 0;
};

}  // namespace vemo
