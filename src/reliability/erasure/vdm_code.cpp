/*
 * Encodes and rebuilds packets by matrix arithmetic over GF(2^8). The constructor fills the
 * generator once, with k factors for each position, and encoding sums the sources weighted by one
 * of its rows. Decoding puts the received sources at their own indices, inverts the generator rows
 * of the received packets, and sums the packets with those rows of the inverse that belong to
 * missing sources. Both paths end in combine.
 */
#include "reliability/erasure/vdm_code.h"

#include <cstdio>

namespace vemo {

std::optional<vdm_code> vdm_code::create(unsigned k, unsigned n, kernel_build build)
{
    // Each packet needs a field element of its own, and GF(2^8) has 256.
    if (k < 1 || k > n || n > max_packets) return std::nullopt;
    return vdm_code(k, n, build);
}

// Row p of the generator evaluates at point p the polynomial that runs through the k sources, so its entries
// are Lagrange's weights. That gives the matrix in n * k steps, with no inversion for every block.
vdm_code::vdm_code(unsigned k, unsigned n, kernel_build build)
    : m_k(k), m_n(n), m_kernels(&gf8_kernels::get(build)), m_matrix(size_t{n} * k)
{
    constexpr unsigned order = gf8_tables::order;
    const gf8_tables& field = gf8_tables::get();

    std::array<uint8_t, max_packets> points{};
    // Element 0 stays the zero point and the powers fill the rest, so no two points are equal and
    // only a point's distance to itself is zero.
    std::copy_n(field.gf8_exp.begin(), order, points.begin() + 1);

    // The logarithm of the product of a point's distances to the source points. The table gives `order` for
    // the distance to itself, which drops out in the reduction.
    std::array<unsigned, max_packets> locator{};
    for (unsigned p = 0; p < n; ++p) {
        unsigned sum = 0;
        for (unsigned source = 0; source < k; ++source) sum += field.gf8_log[points[p] ^ points[source]];
        locator[p] = sum % order;
    }

    // Unit rows for the sources make the code systematic: encoding a position below k gives back
    // that source, padded to full size.
    for (unsigned p = 0; p < k; ++p) m_matrix[p * k + p] = 1;
    for (unsigned p = k; p < n; ++p) {
        for (unsigned source = 0; source < k; ++source) {
            const unsigned divisor = field.gf8_log[points[p] ^ points[source]] + locator[source];
            // Division becomes subtraction of logarithms. The divisor is a sum of two logarithms
            // below order, so adding twice order keeps the unsigned difference from wrapping. With
            // k = 1, locator[p] equals the divisor for each later p, so the factor is x^0 = 1 and
            // the packet repeats the source.
            m_matrix[p * k + source] = field.gf8_exp[(locator[p] + 2 * order - divisor) % order];
        }
    }
}

void vdm_code::vdm_encode(std::span<const symbol_view> sources, const segment_sizes& sizes, unsigned position,
                          uint8_t* output) const
{
    if (position >= m_n || sources.size() != m_k) return;
    combine(sources, generator_row(position), sizes, split_symbol(output, sizes));
}

decode_status vdm_code::vdm_decode_segments(std::span<symbol_view> received, std::span<unsigned> positions,
                                            const segment_sizes& sizes,
                                            std::span<const symbol_output> outputs) const
{
    if (received.size() != m_k || positions.size() != m_k) return decode_status::no_solution;
    if (!move_sources_into_place(received, positions)) return decode_status::duplicate_position;

    const auto matrix = decoding_matrix(positions);
    if (!matrix) return decode_status::no_solution;

    auto output = outputs.begin();
    // After the move, a position of k or more at index source means that this source did not
    // arrive. Outputs are used up in that order, and the loop ends early when there are fewer of
    // them than gaps.
    for (unsigned source = 0; source < m_k && output != outputs.end(); ++source) {
        if (positions[source] >= m_k)
            combine(received, std::span(*matrix).subspan(source * m_k, m_k), sizes, *output++);
    }
    return decode_status::ok;
}

void vdm_code::encode_packets(std::span<const uint8_t* const> sources, size_t size, unsigned position,
                              uint8_t* output) const
{
    if (position >= m_n) std::fprintf(stderr, "Invalid index %u (max %u)\n", position, m_n - 1);
    vdm_encode(whole_packets(sources, size), {size}, position, output);
}

decode_status vdm_code::decode_packets(std::span<const uint8_t* const> received,
                                       std::span<const unsigned> positions, size_t size,
                                       std::span<uint8_t* const> outputs) const
{
    auto symbols = whole_packets(received, size);
    std::vector<unsigned> order(positions.begin(), positions.end());
    std::vector<symbol_output> segments;
    for (uint8_t* output : outputs) segments.push_back(split_symbol(output, {size}));
    return vdm_decode_segments(symbols, order, {size}, segments);
}

std::span<const uint8_t> vdm_code::generator_row(unsigned position) const
{
    return std::span(m_matrix).subspan(position * m_k, m_k);
}

bool vdm_code::move_sources_into_place(std::span<symbol_view> received, std::span<unsigned> positions) const
{
    // Each swap sends one packet home, so the inner loop ends. With k = 4, positions 2, 0, 4, 5
    // become 4, 0, 2, 5 and then 0, 4, 2, 5, which leaves gaps at 1 and 3.
    for (unsigned i = 0; i < m_k; ++i) {
        while (positions[i] < m_k && positions[i] != i) {
            const unsigned home = positions[i];
            // The home already holds its own source, so this is a second copy. Repeated positions
            // of k or more pass here, but their equal rows leave decoding_matrix without a pivot.
            if (positions[home] == home) return false;
            std::swap(positions[i], positions[home]);
            std::swap(received[i], received[home]);
        }
    }
    return true;
}

// Gauss-Jordan elimination on the generator rows of the received packets, with the identity beside them.
std::optional<std::vector<uint8_t>> vdm_code::decoding_matrix(std::span<const unsigned> positions) const
{
    const gf8_tables& field = gf8_tables::get();
    const size_t width = 2 * m_k;
    std::vector<uint8_t> work(m_k * width);
    const auto row = [&](unsigned index) { return work.data() + index * width; };

    for (unsigned i = 0; i < m_k; ++i) {
        if (positions[i] >= m_n) return std::nullopt;
        std::ranges::copy(generator_row(positions[i]), row(i));
        row(i)[m_k + i] = 1;
    }

    for (unsigned column = 0; column < m_k; ++column) {
        unsigned pivot = column;
        while (pivot < m_k && row(pivot)[column] == 0) ++pivot;
        if (pivot == m_k) return std::nullopt;
        // The identity half moves along, so the columns of the inverse still follow the order of
        // the received packets.
        if (pivot != column) std::swap_ranges(row(pivot), row(pivot) + width, row(column));

        const auto& scale = field.gf8_mul_table[field.gf8_inverse[row(column)[column]]];
        for (uint8_t& entry : std::span(row(column), width)) entry = scale[entry];
        for (unsigned i = 0; i < m_k; ++i) {
            // Addition is its own inverse in this field, so adding the pivot row times this entry
            // clears it.
            if (i != column && row(i)[column] != 0)
                m_kernels->gf8_multiply_add(row(i), row(column), row(i)[column], width);
        }
    }

    std::vector<uint8_t> inverse;
    for (unsigned i = 0; i < m_k; ++i) inverse.insert(inverse.end(), row(i) + m_k, row(i) + width);
    return inverse;
}

void vdm_code::combine(std::span<const symbol_view> symbols, std::span<const uint8_t> factors,
                       const segment_sizes& sizes, const symbol_output& output) const
{
    // A length field or a header is done sooner than a kernel is called.
    constexpr size_t shortest_for_kernel = 16;
    const auto& products = gf8_tables::get().gf8_mul_table;

    for (size_t segment = 0; segment < max_segments; ++segment) {
        if (sizes[segment] == 0) continue;
        uint8_t* sum = output[segment];
        std::fill_n(sum, sizes[segment], 0);
        for (size_t i = 0; i < symbols.size(); ++i) {
            // Padding is zero and adds nothing to a sum, so just the stored bytes are read.
            const auto bytes = stored_bytes(symbols[i], sizes, segment);
            const uint8_t factor = factors[i];
            if (bytes.size() < shortest_for_kernel) {
                for (size_t at = 0; at < bytes.size(); ++at) sum[at] ^= products[factor][bytes[at]];
            } else if (factor == 1) {
                m_kernels->gf8_xor(sum, bytes.data(), bytes.size());
            } else if (factor != 0) {
                m_kernels->gf8_multiply_add(sum, bytes.data(), factor, bytes.size());
            }
        }
    }
}

}  // namespace vemo
