#pragma once

#include "core/common/runtime/cpu_features.h"
#include "reliability/erasure/symbol.h"

#include <memory>

namespace vemo {

/// A systematic block erasure code: k source packets at positions 0 to k - 1 give FEC packets at positions k
/// to n - 1, and any k of the n give back the sources.
/// Owned by a FEC transmitter and used by one thread at a time; it takes no lock.
class erasure_code {
public:
    /// The width of the count field in the FEC header allows no more.
    static constexpr int max_fec_packets = 127;

    /// The code for a FEC type letter, 'T' or 'U', or null for any other letter.
    static std::unique_ptr<erasure_code> make(char type, kernel_build build = best_kernel_build());

    virtual ~erasure_code() = default;

    /// Sets the code up for one block. False, and no code, when it cannot serve these sizes.
    virtual bool create(unsigned k, unsigned n) = 0;

    /// Forgets the block and its sources.
    virtual void destroy() = 0;

    /// Names the block's k sources. Nothing is read yet; the list and the bytes must stay as they are from
    /// the first `encode` to the last.
    virtual void set_sources(std::span<const symbol_view> sources, const segment_sizes& sizes) = 0;

    /// Writes the symbol of one position, in one piece. Writes nothing for a position outside the code.
    virtual void encode(unsigned position, uint8_t* output) = 0;

    /// Rebuilds the missing sources from k received packets and their positions. The outputs take them in
    /// increasing order of position. Both input lists may come back in another order.
    virtual decode_status decode_segments(std::span<symbol_view> received, std::span<unsigned> positions,
                                          const segment_sizes& sizes,
                                          std::span<const symbol_output> outputs) = 0;

    /// Like `decode_segments`, with each rebuilt symbol in one piece.
    decode_status decode(std::span<symbol_view> received, std::span<unsigned> positions,
                         const segment_sizes& sizes, std::span<uint8_t* const> outputs);

    /// The smallest segment size that the code can protect in full and that holds `size` bytes.
    size_t round_size(size_t size) const;

protected:
    /// The number of bytes in one field element.
    virtual size_t element_size() const = 0;
};

}  // namespace vemo
