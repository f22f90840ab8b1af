/*
 * Picks the erasure code for a type letter and does the size arithmetic that the codes share.
 */
#include "reliability/erasure/erasure_code.h"

#include "reliability/erasure/transform_code.h"
#include "reliability/erasure/vandermonde_code.h"

#include <vector>

namespace vemo {

std::unique_ptr<erasure_code> erasure_code::make(char type, kernel_build build)
{
    switch (type) {
    case 'T': return std::make_unique<transform_code>(build);
    case 'U': return std::make_unique<vandermonde_code>(build);
    default: return nullptr;
    }
}

decode_status erasure_code::decode(std::span<symbol_view> received, std::span<unsigned> positions,
                                   const segment_sizes& sizes, std::span<uint8_t* const> outputs)
{
    segment_sizes coded_sizes = sizes;
    // The outputs are divided by sizes rounded down to whole elements, while `decode_segments`
    // gets the original ones: with 8-byte elements, 1203 becomes 1200.
    for (size_t& size : coded_sizes) size -= size % element_size();

    std::vector<symbol_output> segments;
    for (uint8_t* output : outputs) segments.push_back(split_symbol(output, coded_sizes));
    return decode_segments(received, positions, sizes, segments);
}

size_t erasure_code::round_size(size_t size) const
{
    // Rounds up to whole elements: with 8 bytes each, 1201 gives 1208, while 1200 and 0 stay as
    // they are.
    return (size + element_size() - 1) / element_size() * element_size();
}

}  // namespace vemo
