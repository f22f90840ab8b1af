#pragma once

#include "reliability/erasure/erasure_code.h"
#include "reliability/erasure/rs_transform_code.h"

namespace vemo {

/// The erasure code of FEC type 'T': Reed-Solomon over GF(2^16), for blocks of up to 4096 packets.
/// Owned by a FEC transmitter and used by one thread at a time.
class transform_code final : public erasure_code {
public:
    explicit transform_code(kernel_build build) : m_code(build) {}

    bool create(unsigned k, unsigned n) override { return m_code.prepare(n, k); }
    void destroy() override { m_code.release(); }

    void set_sources(std::span<const symbol_view> sources, const segment_sizes& sizes) override
    {
        m_code.set_sources(sources, sizes);
    }

    void encode(unsigned position, uint8_t* output) override { m_code.encode(position, output); }

    decode_status decode_segments(std::span<symbol_view> received, std::span<unsigned> positions,
                                  const segment_sizes& sizes, std::span<const symbol_output> outputs) override
    {
        return m_code.decode_segments(received, positions, sizes, outputs);
    }

private:
    size_t element_size() const override { return sizeof(uint16_t); }

    rs_transform_code m_code;
};

}  // namespace vemo
