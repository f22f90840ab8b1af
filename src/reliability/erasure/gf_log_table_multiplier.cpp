/*
 * Computes each weighted sum straight from the caller's bytes: load only keeps the views and
 * sizes, and weighted_sum adds symbol after symbol into a zeroed buffer.
 */
#include "reliability/erasure/gf_log_table_multiplier.h"

#include "reliability/erasure/gf16.h"

namespace vemo {

void gf_log_table_multiplier::load(std::span<const symbol_view> symbols, const segment_sizes& sizes)
{
    m_symbols = symbols;
    m_sizes = sizes;
}

std::span<const uint16_t> gf_log_table_multiplier::weighted_sum(std::span<const uint16_t> coefficients)
{
    m_sum.assign(symbol_size(m_sizes) / 2, 0);
    for (size_t i = 0; i < m_symbols.size(); ++i) {
        uint16_t* cursor = m_sum.data();
        for (size_t segment = 0; segment < max_segments; ++segment) {
            gf_xor_lookup(stored_bytes(m_symbols[i], m_sizes, segment), coefficients[i], cursor);
            // Segments lie end to end in the sum, and even sizes make the halving exact.
            cursor += m_sizes[segment] / 2;
        }
    }
    return m_sum;
}

}  // namespace vemo
