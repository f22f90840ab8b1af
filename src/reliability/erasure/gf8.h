#pragma once

#include "core/common/runtime/cpu_features.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1. Addition is XOR.

namespace vemo {

/// The field's tables. Built on first use and read-only afterwards, so any thread may read them.
struct gf8_tables {
    static constexpr unsigned order = 255;  ///< Of the multiplicative group.

    static const gf8_tables& get();

    std::array<uint8_t, 2 * order> gf8_exp;  ///< Two periods, so a sum of logarithms needs no reduction.
    std::array<uint8_t, 256> gf8_log;        ///< The entry for 0 holds `order`.
    std::array<uint8_t, 256> gf8_inverse;    ///< The entry for 0 holds 0.
    std::array<std::array<uint8_t, 256>, 256> gf8_mul_table;
    /// Entry [c][v] is c times (v << 4). With the start of c's product row it multiplies nibble by nibble.
    std::array<std::array<uint8_t, 16>, 256> gf8_high_nibble_table;

private:
    gf8_tables();
};

/// The byte loops of the code, in one build for each instruction set. All builds give the same bytes.
struct gf8_kernels {
    /// The processor must support the build.
    static const gf8_kernels& get(kernel_build build);

    /// destination[i] ^= factor * source[i]. The ranges must not overlap.
    void (*gf8_multiply_add)(uint8_t* destination, const uint8_t* source, uint8_t factor, size_t size);

    /// destination[i] ^= source[i]. The ranges must not overlap.
    void (*gf8_xor)(uint8_t* destination, const uint8_t* source, size_t size);
};

}  // namespace vemo
