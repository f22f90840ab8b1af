#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// How packets are described to the erasure codes. The symbol of a packet is up to three segments, one after
// the other, so that its length field, header and payload can lie in different buffers and still be coded
// as one string of bytes.

namespace vemo {

constexpr size_t max_segments = 3;

/// The length in bytes of each segment, the same for all packets of a block. Unused segments have length 0.
using segment_sizes = std::array<size_t, max_segments>;

/// A symbol to read. A segment that is shorter than its size counts as padded with zeros, so the packets of a
/// block need neither equal lengths nor spare room behind their data.
using symbol_view = std::array<std::span<const uint8_t>, max_segments>;

/// A symbol to write: where each segment goes. Each has room for its full size.
using symbol_output = std::array<uint8_t*, max_segments>;

enum class decode_status {
    ok = 0,
    duplicate_position = 1,  ///< Two received packets name the same position.
    no_solution = 2,         ///< A position lies outside the code, or the packets are not independent.
};

constexpr size_t symbol_size(const segment_sizes& sizes)
{
    return sizes[0] + sizes[1] + sizes[2];
}

/// The bytes of one segment that are really there, never more than the segment's size.
constexpr std::span<const uint8_t> stored_bytes(const symbol_view& symbol, const segment_sizes& sizes,
                                                size_t segment)
{
    return symbol[segment].first(std::min(symbol[segment].size(), sizes[segment]));
}

/// The segments of a symbol that lies in one piece.
constexpr symbol_output split_symbol(uint8_t* bytes, const segment_sizes& sizes)
{
    return {bytes, bytes + sizes[0], bytes + sizes[0] + sizes[1]};
}

/// Describes packets of `size` bytes that each lie in one piece.
inline std::vector<symbol_view> whole_packets(std::span<const uint8_t* const> packets, size_t size)
{
    std::vector<symbol_view> symbols;
    for (const uint8_t* packet : packets) symbols.push_back({std::span(packet, size)});
    return symbols;
}

/// Writes a symbol out in one piece, its zero padding included.
inline void copy_symbol(const symbol_view& symbol, const segment_sizes& sizes, uint8_t* output)
{
    for (size_t segment = 0; segment < max_segments; ++segment) {
        const auto bytes = stored_bytes(symbol, sizes, segment);
        output = std::fill_n(std::ranges::copy(bytes, output).out, sizes[segment] - bytes.size(), 0);
    }
}

}  // namespace vemo
