#pragma once

#include "reliability/erasure/gf8.h"
#include "reliability/erasure/symbol.h"

#include <optional>
#include <vector>

namespace vemo {

/// A systematic Reed-Solomon erasure code over GF(2^8) for one block of k sources and n packets in all.
/// Its generator is the Vandermonde matrix of the points 0, 1, x, x^2, ... times the inverse of that matrix's
/// first k rows. Owned by `vandermonde_code`; it does not change after it is made.
class vdm_code {
public:
    static constexpr unsigned max_packets = 256;

    /// Nothing unless 1 <= k <= n <= 256.
    static std::optional<vdm_code> create(unsigned k, unsigned n, kernel_build build = best_kernel_build());

    /// Writes the symbol of one position from the k sources; nothing for a position of n or more.
    void vdm_encode(std::span<const symbol_view> sources, const segment_sizes& sizes, unsigned position,
                    uint8_t* output) const;

    /// Rebuilds the missing sources, lowest position first. Leaves the two input lists arranged so that every
    /// received source stands at its own position.
    decode_status vdm_decode_segments(std::span<symbol_view> received, std::span<unsigned> positions,
                                      const segment_sizes& sizes,
                                      std::span<const symbol_output> outputs) const;

    /// `vdm_encode` for packets of `size` bytes that each lie in one piece.
    void encode_packets(std::span<const uint8_t* const> sources, size_t size, unsigned position,
                        uint8_t* output) const;

    /// `vdm_decode_segments` for packets of `size` bytes that each lie in one piece.
    decode_status decode_packets(std::span<const uint8_t* const> received,
                                 std::span<const unsigned> positions, size_t size,
                                 std::span<uint8_t* const> outputs) const;

private:
    vdm_code(unsigned k, unsigned n, kernel_build build);

    std::span<const uint8_t> generator_row(unsigned position) const;
    bool move_sources_into_place(std::span<symbol_view> received, std::span<unsigned> positions) const;
    std::optional<std::vector<uint8_t>> decoding_matrix(std::span<const unsigned> positions) const;
    void combine(std::span<const symbol_view> symbols, std::span<const uint8_t> factors,
                 const segment_sizes& sizes, const symbol_output& output) const;

    unsigned m_k;
    unsigned m_n;
    const gf8_kernels* m_kernels;
    std::vector<uint8_t> m_matrix;  ///< The generator: n rows of k.
};

}  // namespace vemo
