#pragma once

#include "reliability/erasure/gf16.h"
#include "reliability/erasure/gf_multiplier.h"

#include <vector>

namespace vemo {

/// A systematic Reed-Solomon erasure code over GF(2^16). The symbol at any position is the value there of the
/// polynomial through k known symbols, found by Lagrange interpolation. Symbols are in logarithm form (see
/// gf16.h), and the last byte of a segment of odd size takes no part.
/// Owned by `transform_code` and used by one thread at a time.
class rs_transform_code {
public:
    explicit rs_transform_code(kernel_build build = best_kernel_build());

    /// Sets the code up for k sources and n packets in all. False, and no code, unless k <= n <= 4096.
    bool prepare(unsigned n, unsigned k);

    /// Forgets the block. The work areas stay for the next one.
    void release();

    /// Names the k sources, which must stay as they are from the first `encode` to the last.
    void set_sources(std::span<const symbol_view> sources, const segment_sizes& sizes);

    /// Writes the symbol of one position; nothing for a position beyond the transform.
    void encode(unsigned position, uint8_t* output);

    /// Rebuilds the missing sources, lowest position first.
    decode_status decode_segments(std::span<const symbol_view> received, std::span<const unsigned> positions,
                                  const segment_sizes& sizes, std::span<const symbol_output> outputs);

    // Whole blocks at once, as arrays of packets of `size` bytes. The plain forms leave what they compute as
    // field elements; the converted forms write it in logarithm form, as it travels.

    /// Computes the packets at positions k to n - 1 from the k sources.
    void encode_block(const uint8_t* sources, size_t size, uint8_t* fec_packets);
    void encode_block_converted(const uint8_t* sources, size_t size, uint8_t* fec_packets);

    /// Fills in all k sources from k received packets: copies those that arrived and rebuilds the others.
    decode_status decode_block(const uint8_t* received, std::span<const unsigned> positions, size_t size,
                               uint8_t* sources);
    decode_status decode_block_converted(const uint8_t* received, std::span<const unsigned> positions,
                                         size_t size, uint8_t* sources);

private:
    using element_writer = void (*)(std::span<const uint16_t> elements, uint8_t* output);

    std::span<const uint16_t> interpolate(const position_table& locator, std::span<const unsigned> known,
                                          unsigned wanted);
    decode_status rebuild(std::span<const symbol_view> received, std::span<const unsigned> positions,
                          const segment_sizes& sizes, std::span<const symbol_output> outputs,
                          element_writer write);
    void encode_packets(const uint8_t* sources, size_t size, uint8_t* fec_packets, element_writer write);
    decode_status decode_packets(const uint8_t* received, std::span<const unsigned> positions, size_t size,
                                 uint8_t* sources, element_writer write);

    std::unique_ptr<gf_multiplier> m_multiplier;
    unsigned m_n = 0;
    std::vector<unsigned> m_source_positions;                ///< 0 to k - 1.
    std::shared_ptr<const position_table> m_source_locator;  ///< Null while there is no code.
    std::vector<uint16_t> m_coefficients;

    std::span<const symbol_view> m_sources;
    segment_sizes m_sizes{};
    bool m_sources_loaded = false;  ///< The multiplier holds `m_sources`.
};

}  // namespace vemo
