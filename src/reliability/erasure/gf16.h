#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Arithmetic in GF(2^16) with the polynomial x^16 + x^12 + x^3 + x + 1. Addition is XOR.
//
// Packets hold field elements in logarithm form: the little-endian word 0 stands for the element 0, and any
// other word w for x^w. The code is therefore not linear in the bytes on the wire.

namespace vemo {

/// Position p of a code stands for the field element p, and the transform covers this many of them.
constexpr size_t transform_size = 4096;

/// One value for each position.
using position_table = std::array<uint16_t, transform_size>;

/// The field's tables. Built on first use and read-only afterwards, so any thread may read them.
struct gf16_tables {
    static constexpr uint32_t order = 65535;  ///< Of the multiplicative group.

    static const gf16_tables& get();

    /// The word that stands for each element: its logarithm, with `order` for 1 so that 0 is free for 0.
    std::array<uint16_t, order + 1> gf_log;
    /// The inverse of `gf_log`: the element that each word stands for.
    std::array<uint16_t, order + 1> gf_element;
    /// The powers of x over two periods, so that a sum of two logarithms needs no reduction.
    std::array<uint16_t, 2 * (order + 1)> gf_exp;
    /// The transform of the logarithms of the positions.
    position_table gf_log_walsh;

private:
    gf16_tables();
};

/// The Walsh-Hadamard transform modulo 65535, in place. Both 0 and 65535 stand for zero.
void fwht_mod(position_table& values);

/// From marks that are 1 at each known position and 0 elsewhere, computes for every position the logarithm of
/// the product of its distances to the other known positions.
position_table compute_locator(const position_table& marks);

/// The logarithm of the weight that the symbol at position `known` has in the one at position `wanted`.
uint16_t coefficient_log(const position_table& locator, unsigned wanted, unsigned known);

/// Adds x^coefficient times the elements that `words` stand for to `sum`. An odd last byte is the low half of
/// a word.
void gf_xor_lookup(std::span<const uint8_t> words, uint16_t coefficient, uint16_t* sum);

/// Writes out the elements that `words` stand for. An odd last byte is the low half of a word.
void gf_read_elements(std::span<const uint8_t> words, uint16_t* elements);

}  // namespace vemo
