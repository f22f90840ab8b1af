#pragma once

#include "reliability/erasure/erasure_code.h"
#include "reliability/erasure/vdm_code.h"

namespace vemo {

/// The erasure code of FEC type 'U': Reed-Solomon over GF(2^8), for blocks of up to 256 packets.
/// Owned by a FEC transmitter and used by one thread at a time.
class vandermonde_code final : public erasure_code {
public:
    explicit vandermonde_code(kernel_build build) : m_build(build) {}

    bool create(unsigned k, unsigned n) override;
    void destroy() override;
    void set_sources(std::span<const symbol_view> sources, const segment_sizes& sizes) override;
    void encode(unsigned position, uint8_t* output) override;
    decode_status decode_segments(std::span<symbol_view> received, std::span<unsigned> positions,
                                  const segment_sizes& sizes,
                                  std::span<const symbol_output> outputs) override;

private:
    size_t element_size() const override { return 1; }

    kernel_build m_build;
    std::optional<vdm_code> m_code;
    std::span<const symbol_view> m_sources;
    segment_sizes m_sizes{};
};

}  // namespace vemo
