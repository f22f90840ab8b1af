/*
 * Puts vdm_code behind the erasure_code interface. create builds the generator, set_sources keeps
 * only a view of the sources, and encode combines them on demand; without a code, encode writes
 * nothing and decode_segments returns no_solution.
 */
#include "reliability/erasure/vandermonde_code.h"

namespace vemo {

bool vandermonde_code::create(unsigned k, unsigned n)
{
    destroy();
    m_code = vdm_code::create(k, n, m_build);
    return m_code.has_value();
}

void vandermonde_code::destroy()
{
    m_code.reset();
    // Since create comes through here, sources set before it are forgotten and must be set again.
    m_sources = {};
}

void vandermonde_code::set_sources(std::span<const symbol_view> sources, const segment_sizes& sizes)
{
    m_sources = sources;
    m_sizes = sizes;
}

void vandermonde_code::encode(unsigned position, uint8_t* output)
{
    if (m_code) m_code->vdm_encode(m_sources, m_sizes, position, output);
}

decode_status vandermonde_code::decode_segments(std::span<symbol_view> received,
                                                std::span<unsigned> positions, const segment_sizes& sizes,
                                                std::span<const symbol_output> outputs)
{
    return m_code ? m_code->vdm_decode_segments(received, positions, sizes, outputs)
                  : decode_status::no_solution;
}

}  // namespace vemo
