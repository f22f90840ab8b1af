/*
 * Computes the symbols at wanted positions of a block from those at k known ones, as weighted
 * sums. For encoding, the known positions are the sources and prepare fetches their locator; for
 * decoding, rebuild makes a locator from the positions received. Both paths end in interpolate,
 * which derives the coefficients and asks the multiplier for the sum. The multiplier holds one set
 * of symbols at a time, and m_sources_loaded tells whether it is the set given to set_sources. An
 * element_writer decides whether results leave in logarithm form or as plain elements.
 */
#include "reliability/erasure/rs_transform_code.h"

#include "reliability/erasure/rs_code_cache.h"

#include <numeric>

namespace vemo {

namespace {

// Rounds each size down to an even one, so 1201 becomes 1200.
segment_sizes whole_words(segment_sizes sizes)
{
    for (size_t& size : sizes) size -= size % 2;
    return sizes;
}

// The views point into the packets, which must outlive them.
std::vector<symbol_view> packet_array(const uint8_t* packets, size_t count, size_t size)
{
    std::vector<symbol_view> symbols;
    for (size_t i = 0; i < count; ++i) symbols.push_back({std::span(packets + i * size, size)});
    return symbols;
}

// Copies the elements as they lie in memory. It takes the same arguments as
// gf_multiplier::convert, so either can serve as the writer.
void write_unconverted(std::span<const uint16_t> elements, uint8_t* output)
{
    std::copy_n(reinterpret_cast<const uint8_t*>(elements.data()), elements.size_bytes(), output);
}

}  // namespace

rs_transform_code::rs_transform_code(kernel_build build) : m_multiplier(gf_multiplier::make(build)) {}

bool rs_transform_code::prepare(unsigned n, unsigned k)
{
    // Releasing first means that a refused block size leaves no locator behind, and encode and
    // rebuild then turn down their work.
    release();
    if (k > n || n > transform_size) return false;

    m_n = n;
    m_source_positions.resize(k);
    std::iota(m_source_positions.begin(), m_source_positions.end(), 0u);
    m_source_locator = rs_code_cache::of_this_thread().source_locator(n, k);
    return true;
}

void rs_transform_code::release()
{
    m_n = 0;
    m_source_positions.clear();
    m_source_locator.reset();
    set_sources({}, {});
}

void rs_transform_code::set_sources(std::span<const symbol_view> sources, const segment_sizes& sizes)
{
    m_sources = sources;
    m_sizes = whole_words(sizes);
    // Loading waits for the first position that needs a sum, so copying out source symbols alone
    // never pays for it.
    m_sources_loaded = false;
}

void rs_transform_code::encode(unsigned position, uint8_t* output)
{
    // In these cases the output is left untouched.
    if (!m_source_locator || m_sources.size() != m_source_positions.size() || position >= transform_size)
        return;
    if (position < m_sources.size()) return copy_symbol(m_sources[position], m_sizes, output);

    // Further positions of the same block reuse the loaded symbols. Decoding and the block
    // encoders load others and clear the flag, which makes this load the sources again.
    if (!m_sources_loaded) m_multiplier->load(m_sources, m_sizes);
    m_sources_loaded = true;
    gf_multiplier::convert(interpolate(*m_source_locator, m_source_positions, position), output);
}

decode_status rs_transform_code::decode_segments(std::span<const symbol_view> received,
                                                 std::span<const unsigned> positions,
                                                 const segment_sizes& sizes,
                                                 std::span<const symbol_output> outputs)
{
    return rebuild(received, positions, whole_words(sizes), outputs, gf_multiplier::convert);
}

void rs_transform_code::encode_block(const uint8_t* sources, size_t size, uint8_t* fec_packets)
{
    encode_packets(sources, size, fec_packets, write_unconverted);
}

void rs_transform_code::encode_block_converted(const uint8_t* sources, size_t size, uint8_t* fec_packets)
{
    encode_packets(sources, size, fec_packets, gf_multiplier::convert);
}

decode_status rs_transform_code::decode_block(const uint8_t* received, std::span<const unsigned> positions,
                                              size_t size, uint8_t* sources)
{
    return decode_packets(received, positions, size, sources, write_unconverted);
}

decode_status rs_transform_code::decode_block_converted(const uint8_t* received,
                                                        std::span<const unsigned> positions, size_t size,
                                                        uint8_t* sources)
{
    return decode_packets(received, positions, size, sources, gf_multiplier::convert);
}

std::span<const uint16_t> rs_transform_code::interpolate(const position_table& locator,
                                                         std::span<const unsigned> known, unsigned wanted)
{
    // The coefficients follow the order of known, which must be the order in which the symbols
    // were loaded.
    m_coefficients.clear();
    for (const unsigned position : known)
        m_coefficients.push_back(coefficient_log(locator, wanted, position));
    return m_multiplier->weighted_sum(m_coefficients);
}

decode_status rs_transform_code::rebuild(std::span<const symbol_view> received,
                                         std::span<const unsigned> positions, const segment_sizes& sizes,
                                         std::span<const symbol_output> outputs, element_writer write)
{
    const size_t k = m_source_positions.size();
    // Exactly k symbols are required; a surplus is turned down just like a shortage.
    if (!m_source_locator || received.size() != k || positions.size() != k) return decode_status::no_solution;

    // The marks serve three ends: they reveal a position given twice, feed the locator, and tell
    // below which sources have arrived.
    position_table marks{};
    for (const unsigned position : positions) {
        if (position >= transform_size) return decode_status::no_solution;
        if (marks[position]) return decode_status::duplicate_position;
        marks[position] = 1;
    }
    const position_table locator = compute_locator(marks);
    // The load below replaces the sources, so a later encode must not take them for loaded.
    m_sources_loaded = false;
    m_multiplier->load(received, sizes);

    // Outputs belong to the missing sources in ascending order. With k = 4 and positions 0, 2, 5
    // and 6, sources 1 and 3 go to the first and second output. If there are fewer outputs than
    // gaps, only the first gaps are filled.
    auto output = outputs.begin();
    for (unsigned source = 0; source < k && output != outputs.end(); ++source) {
        if (marks[source]) continue;
        auto elements = interpolate(locator, positions, source);
        for (size_t segment = 0; segment < max_segments; ++segment) {
            // The sum holds the segments end to end, so each one is cut off the front in turn.
            write(elements.first(sizes[segment] / 2), (*output)[segment]);
            elements = elements.subspan(sizes[segment] / 2);
        }
        ++output;
    }
    return decode_status::ok;
}

void rs_transform_code::encode_packets(const uint8_t* sources, size_t size, uint8_t* fec_packets,
                                       element_writer write)
{
    const auto k = static_cast<unsigned>(m_source_positions.size());
    const auto symbols = packet_array(sources, k, size);
    // The list of views is local to this call, so the flag stays false afterwards and the next
    // encode loads its own sources.
    m_sources_loaded = false;
    m_multiplier->load(symbols, whole_words({size}));
    // Position k goes to the start of fec_packets. After release both m_n and k are 0, so the loop
    // does not run and the null locator is not read.
    for (unsigned position = k; position < m_n; ++position)
        write(interpolate(*m_source_locator, m_source_positions, position),
              fec_packets + (position - k) * size);
}

decode_status rs_transform_code::decode_packets(const uint8_t* received, std::span<const unsigned> positions,
                                                size_t size, uint8_t* sources, element_writer write)
{
    std::vector<symbol_output> missing;
    // Going through the sources in ascending order lists the gaps in the order that rebuild fills
    // them. Sources that arrived are copied before rebuild checks the positions, so they are
    // written even if it returns an error.
    for (const unsigned source : m_source_positions) {
        uint8_t* place = sources + source * size;
        if (const auto found = std::ranges::find(positions, source); found != positions.end())
            std::copy_n(received + static_cast<size_t>(found - positions.begin()) * size, size, place);
        else
            missing.push_back(split_symbol(place, {size}));
    }
    // The temporary list of views lives until rebuild returns, which covers each sum the
    // multiplier makes from it.
    return rebuild(packet_array(received, positions.size(), size), positions, whole_words({size}), missing,
                   write);
}

}  // namespace vemo
