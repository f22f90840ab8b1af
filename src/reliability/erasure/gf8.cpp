/*
 * Builds the tables of the byte field and provides the loops that add a multiple of one byte range
 * to another, or the range itself, for three instruction sets. gf8_kernels::get chooses a pair of
 * loops at run time. A vector multiply loop passes a range shorter than its register on to the
 * next narrower build, down to the plain table loop, so any size is accepted.
 */
#include "reliability/erasure/gf8.h"

#include "core/common/runtime/bytes.h"

#include <cstring>
#include <immintrin.h>

namespace vemo {

gf8_tables::gf8_tables()
{
    constexpr unsigned polynomial = 0x11D;

    unsigned element = 1;
    // Logarithms of nonzero elements run from 0 to 254, so a sum of two is at most 508 and stays
    // within the 510 entries.
    for (unsigned power = 0; power < order; ++power) {
        gf8_exp[power] = gf8_exp[power + order] = static_cast<uint8_t>(element);
        gf8_log[element] = static_cast<uint8_t>(power);
        element <<= 1;
        if (element > 0xFF) element ^= polynomial;
    }
    gf8_log[0] = order;

    for (unsigned a = 0; a < 256; ++a) {
        // The inverse of x^p is x^(255 - p). For 1 that is entry 255, the first of the second
        // period, which is 1 again; for 2 it is entry 254, or 142. Zero has no logarithm, so it is
        // handled apart here and in the products.
        gf8_inverse[a] = a ? gf8_exp[order - gf8_log[a]] : 0;
        for (unsigned b = 0; b < 256; ++b)
            gf8_mul_table[a][b] = a && b ? gf8_exp[gf8_log[a] + gf8_log[b]] : 0;
        // This copies from row a, so it has to follow the loop that fills the row. For a = 2 and
        // nibble 8 the entry is 2 * 128, which reduces to 0x1D.
        for (unsigned nibble = 0; nibble < 16; ++nibble)
            gf8_high_nibble_table[a][nibble] = gf8_mul_table[a][nibble << 4];
    }
}

const gf8_tables& gf8_tables::get()
{
    static const gf8_tables tables;
    return tables;
}

namespace {

void multiply_add_baseline(uint8_t* destination, const uint8_t* source, uint8_t factor, size_t size)
{
    // The factor is fixed for the whole range, so one row of 256 products serves each byte,
    // including those for factor 0.
    const uint8_t* products = gf8_tables::get().gf8_mul_table[factor].data();
    for (size_t i = 0; i < size; ++i) destination[i] ^= products[source[i]];
}

// The vector builds use that c * v = c * (v & 15) ^ c * (v & 240): each half is a table of 16 bytes, which
// one byte shuffle looks up for a whole register.

__m128i low_nibble_products(uint8_t factor)
{
    // The first 16 entries of a product row are the products with 0 to 15, so the low half needs
    // no table of its own.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(gf8_tables::get().gf8_mul_table[factor].data()));
}

__m128i high_nibble_products(uint8_t factor)
{
    const auto& row = gf8_tables::get().gf8_high_nibble_table[factor];
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data()));
}

[[gnu::target("avx2")]] inline __m256i sum_avx2(const uint8_t* destination, const uint8_t* source,
                                                __m256i low, __m256i high)
{
    // The shift works on 16-bit units and drags in bits of the neighbouring byte, which the mask
    // removes. The mask also keeps the top bit of each index clear, as the shuffle would give zero
    // for it otherwise. The byte 0xB7 thus looks up entry 7 in low and entry 11 in high.
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination)) ^
           _mm256_shuffle_epi8(low, bytes & nibble) ^
           _mm256_shuffle_epi8(high, _mm256_srli_epi16(bytes, 4) & nibble);
}

[[gnu::target("avx2")]] void multiply_add_avx2(uint8_t* destination, const uint8_t* source, uint8_t factor,
                                               size_t size)
{
    constexpr size_t width = sizeof(__m256i);
    // Below one register, size - width would wrap around.
    if (size < width) return multiply_add_baseline(destination, source, factor, size);

    // The shuffle looks up within each 128-bit lane, so both lanes need a copy of the table.
    const __m256i low = _mm256_broadcastsi128_si256(low_nibble_products(factor));
    const __m256i high = _mm256_broadcastsi128_si256(high_nibble_products(factor));

    // The last vector overlaps the one before it, so it is computed first and stored last.
    const size_t last = size - width;
    // For size 70 the loop writes bytes 0 to 63 and the tail bytes 38 to 69. Read after the loop,
    // bytes 38 to 63 would have the product added twice. For size 32 the loop does not run and the
    // tail does all the work.
    const __m256i tail = sum_avx2(destination + last, source + last, low, high);
#pragma GCC unroll 4
    for (size_t i = 0; i < last; i += width)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i),
                            sum_avx2(destination + i, source + i, low, high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + last), tail);
}

[[gnu::target("avx512bw")]] inline __m512i sum_avx512(const uint8_t* destination, const uint8_t* source,
                                                      __m512i low, __m512i high)
{
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    const __m512i bytes = _mm512_loadu_si512(source);
    return _mm512_loadu_si512(destination) ^ _mm512_shuffle_epi8(low, bytes & nibble) ^
           _mm512_shuffle_epi8(high, _mm512_srli_epi16(bytes, 4) & nibble);
}

[[gnu::target("avx512bw")]] void multiply_add_avx512(uint8_t* destination, const uint8_t* source,
                                                     uint8_t factor, size_t size)
{
    constexpr size_t width = sizeof(__m512i);
    // Ranges of 32 to 63 bytes end up in the AVX2 loop and shorter ones in the baseline loop.
    if (size < width) return multiply_add_avx2(destination, source, factor, size);

    constexpr __mmask16 all_lanes = 0xFFFF;
    const __m512i low = _mm512_maskz_broadcast_i32x4(all_lanes, low_nibble_products(factor));
    const __m512i high = _mm512_maskz_broadcast_i32x4(all_lanes, high_nibble_products(factor));

    const size_t last = size - width;
    // The tail is read before the loop for the same reason as in the AVX2 build: for size 100 it
    // covers bytes 36 to 99, and the loop has already changed those up to 63.
    const __m512i tail = sum_avx512(destination + last, source + last, low, high);
#pragma GCC unroll 4
    for (size_t i = 0; i < last; i += width)
        _mm512_storeu_si512(destination + i, sum_avx512(destination + i, source + i, low, high));
    _mm512_storeu_si512(destination + last, tail);
}

void xor_baseline(uint8_t* destination, const uint8_t* source, size_t size)
{
    xor_bytes(destination, source, size);
}

// The body equals the baseline's; the target attribute lets the compiler use wider registers for
// whatever it inlines here.
[[gnu::target("avx2")]] void xor_avx2(uint8_t* destination, const uint8_t* source, size_t size)
{
    xor_bytes(destination, source, size);
}

[[gnu::target("avx512f")]] void xor_avx512(uint8_t* destination, const uint8_t* source, size_t size)
{
    xor_bytes(destination, source, size);
}

}  // namespace

const gf8_kernels& gf8_kernels::get(kernel_build build)
{
    static constexpr gf8_kernels baseline{multiply_add_baseline, xor_baseline};
    static constexpr gf8_kernels avx2{multiply_add_avx2, xor_avx2};
    static constexpr gf8_kernels avx512{multiply_add_avx512, xor_avx512};

    if (build == kernel_build::baseline) return baseline;
    // A request for AVX-512 falls back to AVX2 where the processor lacks the byte and word
    // instructions, which the 512-bit byte shuffle needs.
    return build == kernel_build::avx512 && __builtin_cpu_supports("avx512bw") ? avx512 : avx2;
}

}  // namespace vemo
