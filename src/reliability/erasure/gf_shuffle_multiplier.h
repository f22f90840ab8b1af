#pragma once

#include "reliability/erasure/gf_multiplier.h"

#include <vector>

namespace vemo {

/// The back-end for AVX2 and AVX-512. The table of powers does not fit the first-level cache, so a look-up
/// for each word of each product is slow, with gathers as without. This back-end pays that look-up once per
/// block, to turn the symbols into plain elements, and then multiplies whole registers with byte shuffles.
/// Owned by an `rs_transform_code` and used by one thread at a time; its work area is reused for each block.
class gf_shuffle_multiplier final : public gf_multiplier {
public:
    /// A run of elements with their low and high bytes apart, as the shuffles need them.
    struct alignas(64) stripe {
        static constexpr size_t elements = 64;
        uint8_t low[elements];
        uint8_t high[elements];
    };

    explicit gf_shuffle_multiplier(kernel_build build);

    void load(std::span<const symbol_view> symbols, const segment_sizes& sizes) override;
    std::span<const uint16_t> weighted_sum(std::span<const uint16_t> coefficients) override;

private:
    /// sum += x^coefficient * source, over `count` stripes.
    void (*m_multiply_add)(stripe* sum, const stripe* source, size_t count, uint16_t coefficient);

    size_t m_symbol_words = 0;
    std::vector<stripe> m_symbols;  ///< One row for each symbol, as long as `m_sum`.
    std::vector<stripe> m_sum;
    std::vector<uint16_t> m_elements;  ///< One row on its way into or out of stripes.
};

}  // namespace vemo
