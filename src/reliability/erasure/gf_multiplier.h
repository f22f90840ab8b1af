#pragma once

#include "core/common/runtime/cpu_features.h"
#include "reliability/erasure/symbol.h"

#include <memory>

namespace vemo {

/// Computes weighted sums of one block's symbols in GF(2^16): the inner loop of the 'T' code. There is one
/// back-end for each kernel build, and all give the same words.
/// Owned by an `rs_transform_code` and used by one thread at a time.
class gf_multiplier {
public:
    /// The processor must support the build.
    static std::unique_ptr<gf_multiplier> make(kernel_build build);

    virtual ~gf_multiplier() = default;

    /// Takes the symbols, in logarithm form, that the following sums are made of. The sizes are even. The
    /// list and the bytes must stay as they are until the last sum.
    virtual void load(std::span<const symbol_view> symbols, const segment_sizes& sizes) = 0;

    /// The sum over the symbols of x^coefficients[i] times symbol i, as plain field elements. The result is
    /// valid until the next call.
    virtual std::span<const uint16_t> weighted_sum(std::span<const uint16_t> coefficients) = 0;

    /// Writes field elements out in logarithm form, two bytes each.
    static void convert(std::span<const uint16_t> elements, uint8_t* output);
};

}  // namespace vemo
