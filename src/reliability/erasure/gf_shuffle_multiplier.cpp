/*
 * Turns the symbols into plain elements once, with low and high bytes apart, and then forms each
 * weighted sum with byte shuffles over whole stripes. load writes one row of stripes for each
 * symbol and sets the row length, so it has to come before weighted_sum. That method clears the
 * sum row, lets the kernel chosen at construction add each row times its power of x, and joins the
 * bytes again. Both methods write to m_elements, so a returned span holds only until either is
 * called again.
 */
#include "reliability/erasure/gf_shuffle_multiplier.h"

#include "reliability/erasure/gf16.h"

#include <immintrin.h>

namespace vemo {

namespace {

using stripe = gf_shuffle_multiplier::stripe;

// A product is linear in the bits of the element, so it is the XOR of one table entry for each of the
// element's four nibbles. Split into low and high bytes, each table is 16 bytes: one shuffle's worth.
constexpr int nibbles = 4;

// Entry v of low[n] and high[n] is the low and high byte of x^coefficient times (v << 4n). XORing
// the four entries for an element's nibbles gives one byte of the product.
struct nibble_tables {
    __m128i low[nibbles];
    __m128i high[nibbles];
};

/// Shuffle indices that give entry v of a nibble's table the product for one bit, or zero if v lacks the bit.
alignas(32) constexpr auto bit_selectors = [] {
    constexpr uint8_t select_zero = 0x80;
    std::array<std::array<uint8_t, 32>, 16> selectors{};
    for (uint8_t bit = 0; bit < 16; ++bit) {
        // The shuffle gives zero for an index with its top bit set. For bit 5, entries 2, 3, 6, 7,
        // 10, 11, 14 and 15 select byte 5 and the others zero. Running v to 31 repeats the
        // pattern, so both lanes of a register get the same indices.
        for (unsigned v = 0; v < 32; ++v) selectors[bit][v] = (v >> (bit % 4)) & 1 ? bit : select_zero;
    }
    return selectors;
}();

[[gnu::target("avx2")]] inline __m256i load_256(const void* bytes)
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(bytes));
}

[[gnu::target("avx2")]] inline nibble_tables make_tables(uint16_t coefficient)
{
    // The products with the 16 single bits are 16 consecutive powers. Their low bytes go to the lower lane
    // and their high bytes to the upper one.
    const __m256i powers = load_256(&gf16_tables::get().gf_exp[coefficient]);
    // Masking and shifting leave values up to 255, so the pack does not saturate. It works lane by
    // lane and yields low 0-7, high 0-7, low 8-15, high 8-15.
    const __m256i packed =
        _mm256_packus_epi16(powers & _mm256_set1_epi16(0xFF), _mm256_srli_epi16(powers, 8));
    // Swapping the middle two quarters brings the 16 low bytes together in the lower lane and the
    // 16 high bytes in the upper one.
    const __m256i bit_products = _mm256_permute4x64_epi64(packed, 0b11'01'10'00);

    nibble_tables tables;
#pragma GCC unroll 4
    for (int nibble = 0; nibble < nibbles; ++nibble) {
        __m256i table = _mm256_setzero_si256();
#pragma GCC unroll 4
        // Each pass adds one bit's product to the entries whose index has that bit. In the table
        // of nibble 1, entry 5 ends as x^(coefficient + 4) + x^(coefficient + 6).
        for (int bit = 4 * nibble; bit < 4 * nibble + 4; ++bit)
            table ^= _mm256_shuffle_epi8(bit_products, load_256(bit_selectors[bit].data()));
        tables.low[nibble] = _mm256_castsi256_si128(table);
        tables.high[nibble] = _mm256_extracti128_si256(table, 1);
    }
    return tables;
}

[[gnu::target("avx2")]] void multiply_add_avx2(stripe* sum, const stripe* source, size_t count,
                                               uint16_t coefficient)
{
    const nibble_tables tables = make_tables(coefficient);
    const __m256i mask = _mm256_set1_epi8(0x0F);

    for (size_t i = 0; i < count; ++i) {
#pragma GCC unroll 2
        for (size_t at = 0; at < stripe::elements; at += sizeof(__m256i)) {
            const __m256i low = load_256(source[i].low + at);
            const __m256i high = load_256(source[i].high + at);
            // Parts 0 to 3 are the element's nibbles from the lowest up, in the order of the
            // tables. The mask drops the bits that the 16-bit shift brings over from the next
            // byte.
            const __m256i parts[nibbles] = {low & mask, _mm256_srli_epi16(low, 4) & mask, high & mask,
                                            _mm256_srli_epi16(high, 4) & mask};
            // Access through these references needs 32-byte alignment, which the stripe's own
            // alignment of 64 gives at both offsets.
            auto& sum_low = *reinterpret_cast<__m256i*>(sum[i].low + at);
            auto& sum_high = *reinterpret_cast<__m256i*>(sum[i].high + at);
#pragma GCC unroll 4
            for (int n = 0; n < nibbles; ++n) {
                sum_low ^= _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(tables.low[n]), parts[n]);
                sum_high ^= _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(tables.high[n]), parts[n]);
            }
        }
    }
}

[[gnu::target("avx512bw")]] void multiply_add_avx512(stripe* sum, const stripe* source, size_t count,
                                                     uint16_t coefficient)
{
    constexpr __mmask16 all_lanes = 0xFFFF;
    const nibble_tables tables = make_tables(coefficient);
    const __m512i mask = _mm512_set1_epi8(0x0F);

    for (size_t i = 0; i < count; ++i) {
        // Half a stripe is exactly one register, and the aligned loads depend on the stripe's
        // alignment of 64.
        const __m512i low = _mm512_load_si512(source[i].low);
        const __m512i high = _mm512_load_si512(source[i].high);
        const __m512i parts[nibbles] = {low & mask, _mm512_srli_epi16(low, 4) & mask, high & mask,
                                        _mm512_srli_epi16(high, 4) & mask};
        auto& sum_low = *reinterpret_cast<__m512i*>(sum[i].low);
        auto& sum_high = *reinterpret_cast<__m512i*>(sum[i].high);
#pragma GCC unroll 4
        for (int n = 0; n < nibbles; ++n) {
            sum_low ^= _mm512_shuffle_epi8(_mm512_maskz_broadcast_i32x4(all_lanes, tables.low[n]), parts[n]);
            sum_high ^=
                _mm512_shuffle_epi8(_mm512_maskz_broadcast_i32x4(all_lanes, tables.high[n]), parts[n]);
        }
    }
}

// Reads a full 64 elements, so the caller's row must be padded to whole stripes.
void split_bytes(const uint16_t* __restrict elements, stripe* __restrict into)
{
    for (size_t i = 0; i < stripe::elements; ++i) {
        into->low[i] = static_cast<uint8_t>(elements[i]);
        into->high[i] = static_cast<uint8_t>(elements[i] >> 8);
    }
}

void join_bytes(const stripe* __restrict from, uint16_t* __restrict elements)
{
    for (size_t i = 0; i < stripe::elements; ++i)
        elements[i] = static_cast<uint16_t>(from->low[i] | from->high[i] << 8);
}

}  // namespace

// The AVX-512 kernel is taken only if the processor has the byte shuffle for it; otherwise the
// AVX2 kernel works on the same stripes.
gf_shuffle_multiplier::gf_shuffle_multiplier(kernel_build build)
    : m_multiply_add(build == kernel_build::avx512 && __builtin_cpu_supports("avx512bw") ? multiply_add_avx512
                                                                                         : multiply_add_avx2)
{}

void gf_shuffle_multiplier::load(std::span<const symbol_view> symbols, const segment_sizes& sizes)
{
    m_symbol_words = symbol_size(sizes) / 2;
    // Rounds up to whole stripes: 650 words take 11 stripes, which hold 704 elements.
    const size_t row_stripes = (m_symbol_words + stripe::elements - 1) / stripe::elements;
    m_sum.resize(row_stripes);
    m_elements.resize(row_stripes * stripe::elements);
    m_symbols.resize(row_stripes * symbols.size());

    stripe* next = m_symbols.data();
    for (const symbol_view& symbol : symbols) {
        // Clears what the symbol before or an earlier sum left, so that the padding and any word
        // not written below count as zero.
        std::ranges::fill(m_elements, 0);
        uint16_t* cursor = m_elements.data();
        for (size_t segment = 0; segment < max_segments; ++segment) {
            gf_read_elements(stored_bytes(symbol, sizes, segment), cursor);
            // The cursor moves by the segment's size, not by the bytes read, so a segment starts
            // at the same element in each row.
            cursor += sizes[segment] / 2;
        }
        for (size_t i = 0; i < row_stripes; ++i) split_bytes(&m_elements[i * stripe::elements], next++);
    }
}

std::span<const uint16_t> gf_shuffle_multiplier::weighted_sum(std::span<const uint16_t> coefficients)
{
    const size_t row_stripes = m_sum.size();
    std::ranges::fill(m_sum, stripe{});
    // Row i belongs to coefficient i, so there must be no more coefficients than loaded symbols.
    for (size_t i = 0; i < coefficients.size(); ++i)
        m_multiply_add(m_sum.data(), m_symbols.data() + i * row_stripes, row_stripes, coefficients[i]);

    for (size_t i = 0; i < row_stripes; ++i) join_bytes(&m_sum[i], &m_elements[i * stripe::elements]);
    // Cuts off the padding of the last stripe.
    return std::span(m_elements).first(m_symbol_words);
}

}  // namespace vemo
