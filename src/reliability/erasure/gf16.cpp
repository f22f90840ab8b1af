/*
 * Builds the logarithm and power tables of the 16-bit field and, on top of them, the two parts of
 * an interpolation: the weight of each known symbol and the loops over packet words.
 * compute_locator runs two transforms for a set of known positions; coefficient_log then combines
 * entries of its result for a pair of positions, and gf_xor_lookup takes the logarithm that comes
 * out. The loops rely on a word being a logarithm already, so that a product is an addition of
 * exponents and one look-up.
 */
#include "reliability/erasure/gf16.h"

#include <bit>
#include <cstring>

namespace vemo {

namespace {

constexpr uint32_t order = gf16_tables::order;

/// Reduces a value below 2 * 65535 + 1 modulo 65535, to the range 0 to 65535.
uint16_t fold(uint32_t value)
{
    // 65536 is 1 modulo 65535, so the carry is added back in at the bottom. The largest input
    // allowed, 131070 or 0x1FFFE, gives 0xFFFE + 1 = 65535; one more would overflow the result.
    return static_cast<uint16_t>((value & 0xFFFF) + (value >> 16));
}

template <typename Visitor>
void for_each_word(std::span<const uint8_t> bytes, Visitor visit)
{
    static_assert(std::endian::native == std::endian::little);

    const uint8_t* data = bytes.data();
    const size_t count = bytes.size() / 2;
#pragma GCC unroll 8
    for (size_t i = 0; i < count; ++i) {
        uint16_t word;
        std::memcpy(&word, data + 2 * i, sizeof word);
        visit(i, word);
    }
    // The odd byte is visited at index count, so an output needs room for one element more than
    // there are whole words.
    if (bytes.size() % 2 != 0) visit(count, bytes.back());
}

}  // namespace

gf16_tables::gf16_tables()
{
    constexpr uint32_t polynomial = 0x1100B;

    uint32_t element = 1;
    for (uint16_t& power : gf_exp) {
        power = static_cast<uint16_t>(element);
        element <<= 1;
        if (element > 0xFFFF) element ^= polynomial;
    }

    gf_log[0] = gf_element[0] = 0;
    // Starting at 1 skips power 0, so the element 1 is met only at word 65535 and gets that
    // logarithm.
    for (uint32_t word = 1; word <= order; ++word) {
        gf_element[word] = gf_exp[word];
        gf_log[gf_exp[word]] = static_cast<uint16_t>(word);
    }

    for (size_t i = 0; i < transform_size; ++i) gf_log_walsh[i] = static_cast<uint16_t>(gf_log[i] % order);
    fwht_mod(gf_log_walsh);
}

const gf16_tables& gf16_tables::get()
{
    static const gf16_tables tables;
    return tables;
}

void fwht_mod(position_table& values)
{
    for (size_t stride = 1; stride < transform_size; stride *= 2) {
        for (size_t block = 0; block < transform_size; block += 2 * stride) {
            for (size_t i = block; i < block + stride; ++i) {
                const uint32_t a = values[i];
                const uint32_t b = values[i + stride];
                values[i] = fold(a + b);
                // Adding the order first keeps the unsigned difference from wrapping, and the sum
                // stays at most 131070, as fold requires.
                values[i + stride] = fold(a + order - b);
            }
        }
    }
}

// The distance of two positions is their XOR, so the sums of logarithms are a dyadic convolution of the marks
// with the logarithm table, which the transform turns into a pointwise product.
position_table compute_locator(const position_table& marks)
{
    // Transforming twice multiplies by 4096, and 4096 * 16 is 1 modulo 65535.
    constexpr uint32_t inverse_scale = (order + 1) / transform_size;
    // With marks at 0 and 1, locator[2] becomes gf_log[2] + gf_log[3] modulo 65535. A position's
    // distance to itself adds nothing, as gf_log[0] is 0.
    const position_table& log_walsh = gf16_tables::get().gf_log_walsh;

    position_table locator = marks;
    fwht_mod(locator);
    // The product is taken in 32 unsigned bits, which 65535 * 65535 just fits.
    for (size_t i = 0; i < transform_size; ++i)
        locator[i] = static_cast<uint16_t>(uint32_t{locator[i]} * log_walsh[i] % order);
    fwht_mod(locator);
    for (uint16_t& value : locator) value = static_cast<uint16_t>(value * inverse_scale % order);
    return locator;
}

uint16_t coefficient_log(const position_table& locator, unsigned wanted, unsigned known)
{
    // The weight is the product of the distances from wanted to the known positions, without the
    // one to this position, over the product of this position's own distances. Locator entries are
    // below 65535, so the divisor is at most 131069 and twice the order keeps the difference
    // positive. The wanted position must not be a known one.
    const uint32_t divisor = uint32_t{gf16_tables::get().gf_log[wanted ^ known]} + locator[known];
    return static_cast<uint16_t>((locator[wanted] + 2 * order - divisor) % order);
}

void gf_xor_lookup(std::span<const uint8_t> words, uint16_t coefficient, uint16_t* sum)
{
    // Shifting the table's start adds the exponents: with coefficient 3, word 5 reads gf_exp[8].
    // The largest index, 65535 + 65535, is still inside the two periods.
    const uint16_t* products = gf16_tables::get().gf_exp.data() + coefficient;
    for_each_word(words, [=](size_t i, uint16_t word) {
        // Masked rather than skipped: in media data the zero words are too irregular to predict.
        sum[i] ^= static_cast<uint16_t>(products[word] & -int{word != 0});
    });
}

void gf_read_elements(std::span<const uint8_t> words, uint16_t* elements)
{
    const uint16_t* element_of = gf16_tables::get().gf_element.data();
    for_each_word(words, [=](size_t i, uint16_t word) { elements[i] = element_of[word]; });
}

}  // namespace vemo
