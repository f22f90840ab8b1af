/*
 * Rebuilds lost media packets from parity. Sources sit in a ring indexed by sequence number, and
 * parity waits in blocks keyed by their first number. Each new source or parity packet leads to
 * `settle`, which acts as soon as a block has as many symbols as it has sources, and then uses up
 * the parity it held.
 */
#include "support/rig/fec_repair.h"

#include <utility>

namespace vemo::rig {

namespace {

constexpr int most_positions = 256;
constexpr std::size_t length_size = 2;

/// What the code protects of a packet: its length, its bytes, and zeros up to the block's symbol size.
bytes symbol_of(const bytes& packet, std::size_t symbol_size)
{
    bytes symbol = writer().list(packet).data();
    symbol.resize(symbol_size);
    return symbol;
}

}  // namespace

fec_repair::outcome fec_repair::add_source(std::int64_t sequence, byte_view packet)
{
    if (sequence < 0 || find(sequence)) return {};
    remember(sequence, packet);
    // Finds the last block that starts at or before the packet: with blocks at 100 and 110, 105
    // steps back from 110 to 100. The size check then rules out a gap between blocks.
    auto after = m_blocks.upper_bound(sequence);
    if (after == m_blocks.begin()) return {};
    auto& [first, entry] = *--after;
    return sequence < first + entry.size ? settle(first, entry) : outcome{};
}

fec_repair::outcome fec_repair::add_parity(byte_view packet, std::int64_t near)
{
    const auto [first, size, index] = fec_place_of(packet, near);
    // Parity is numbered after the sources: index 2 in a block of 10 is position 12.
    const int position = size + index;
    if (packet.size() < 2 * header_size + length_size || position >= most_positions || first < 0)
        return {.rebuilt = {}, .parity_wrong = 1};

    // Blocks reach back at most half the ring from `near`. Older ones are dropped, and late parity
    // must not create them again.
    const std::int64_t horizon = near - static_cast<std::int64_t>(m_sources.size()) / 2;
    m_blocks.erase(m_blocks.begin(), m_blocks.lower_bound(horizon));
    if (first < horizon) return {};

    const byte_view symbol = packet.subspan(header_size);
    block& entry = m_blocks[first];
    // Symbols of one block must agree in block size and length, or they could not be interpolated
    // together.
    if (!entry.parity.empty() && (entry.size != size || entry.parity.begin()->second.size() != symbol.size()))
        return {.rebuilt = {}, .parity_wrong = 1};
    // The packet's type is also the letter that selects the code.
    entry.letter = static_cast<char>(type_of(packet));
    entry.size = size;
    entry.parity[position].assign(symbol.begin(), symbol.end());
    return settle(first, entry);
}

void fec_repair::remember(std::int64_t sequence, byte_view packet)
{
    source& slot = m_sources[sequence % m_sources.size()];
    slot.sequence = sequence;
    slot.packet.assign(packet.begin(), packet.end());
}

const bytes* fec_repair::find(std::int64_t sequence) const
{
    const source& slot = m_sources[sequence % m_sources.size()];
    // Numbers a whole ring apart share a slot, so the stored number decides whether the packet is
    // the one asked for.
    return slot.sequence == sequence ? &slot.packet : nullptr;
}

fec_repair::outcome fec_repair::settle(std::int64_t first, block& entry)
{
    std::vector<int> missing;
    for (int position = 0; position < entry.size; ++position)
        if (!find(first + position)) missing.push_back(position);
    if (entry.parity.empty() || missing.size() > entry.parity.size()) return {};

    // Taking the parity out keeps later sources from settling the same block again.
    std::map<int, bytes> parity = std::exchange(entry.parity, {});
    if (missing.empty() && !m_check_parity) return {};

    std::vector<code_symbol> known;
    for (int position = 0; position < entry.size; ++position)
        if (const bytes* packet = find(first + position))
            known.push_back({position, symbol_of(*packet, parity.begin()->second.size())});
    // Exactly `size` symbols are needed. With 10 sources, 2 missing and 3 parity symbols, the two
    // lowest parity positions are used and one is left for the check below.
    while (std::ssize(known) < entry.size) {
        auto used = parity.extract(parity.begin());
        known.push_back({used.key(), std::move(used.mapped())});
    }

    outcome result;
    for (const int position : missing) {
        const bytes packet = reader(interpolate(entry.letter, known, position)).list();
        // A rebuilt packet must be media and carry the low 16 bits of its expected number: 65530 +
        // 8 = 65538 must read 2. Otherwise it is counted as wrong and not stored.
        if (!is_media(type_of(packet)) ||
            sequence_of(packet) != static_cast<std::uint16_t>(first + position)) {
            ++result.parity_wrong;
            continue;
        }
        remember(first + position, packet);
        result.rebuilt.push_back(packet);
    }
    // Parity that was not needed is computed anew from the known symbols and compared.
    if (m_check_parity)
        for (const auto& [position, symbol] : parity)
            ++(interpolate(entry.letter, known, position) == symbol ? result.parity_right
                                                                    : result.parity_wrong);
    return result;
}

}  // namespace vemo::rig
