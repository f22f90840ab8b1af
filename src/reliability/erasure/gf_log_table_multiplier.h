#pragma once

#include "reliability/erasure/gf_multiplier.h"

#include <vector>

namespace vemo {

/// The back-end for any x86-64 processor. It reads the symbols in place: as they are logarithms, a product is
/// one look-up in the table of powers. Owned by an `rs_transform_code` and used by one thread at a time.
class gf_log_table_multiplier final : public gf_multiplier {
public:
    void load(std::span<const symbol_view> symbols, const segment_sizes& sizes) override;
    std::span<const uint16_t> weighted_sum(std::span<const uint16_t> coefficients) override;

private:
    std::span<const symbol_view> m_symbols;
    segment_sizes m_sizes{};
    std::vector<uint16_t> m_sum;
};

}  // namespace vemo
