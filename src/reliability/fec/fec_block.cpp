/*
 * Collects the media packets of one block and presents each to the erasure code as three segments:
 * length, first part and payload part. add counts and stores, set_as_sources builds the views, and
 * clear empties the block for reuse but keeps the reserved room.
 */
#include "reliability/fec/fec_block.h"

namespace vemo {

fec_block::fec_block()
{
    // Room for the largest block that the transmitter makes, so that no packet has to wait for the heap.
    constexpr size_t most_packets = 128;
    m_packets.reserve(most_packets);
    m_symbols.reserve(most_packets);
}

void fec_block::add(const buffer_handle& header, const buffer_handle& payload, bool keep)
{
    const int64_t length = (header ? header.size() : 0) + payload.size();
    if (keep) {
        m_packets.push_back(header ? media_packet{header, payload, {}} : media_packet{payload, {}, {}});
        store_le(m_packets.back().length.data(), static_cast<uint16_t>(length));
    }
    // Packets that are not kept count too, which makes holds_packets false until clear.
    ++m_count;
    m_total_bytes += length;
    m_longest_packet = std::max(m_longest_packet, length);
}

void fec_block::clear()
{
    m_packets.clear();
    m_symbols.clear();
    m_count = 0;
    m_total_bytes = m_longest_packet = 0;
}

size_t fec_block::set_as_sources(erasure_code& code)
{
    segment_sizes sizes{};
    m_symbols.clear();
    for (const media_packet& packet : m_packets) {
        // The view points into m_packets, whose elements may move when add makes it grow.
        const symbol_view symbol{packet.length, packet.first_part.bytes(),
                                 packet.payload_part ? packet.payload_part.bytes() : byte_span{}};
        for (size_t segment = 0; segment < max_segments; ++segment)
            sizes[segment] = std::max(sizes[segment], symbol[segment].size());
        m_symbols.push_back(symbol);
    }
    for (size_t& size : sizes) size = code.round_size(size);

    code.set_sources(m_symbols, sizes);
    return symbol_size(sizes);
}

}  // namespace vemo
