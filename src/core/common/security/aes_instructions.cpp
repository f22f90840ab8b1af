#include "core/common/security/aes_instructions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace vemo {
namespace {

constexpr std::size_t block_size = 16;
/// Each step encrypts this many 256-bit registers of two blocks side by side, enough to keep the
/// AES units busy while each round's result is on its way.
constexpr std::size_t registers_per_step = 8;
constexpr std::size_t step_size = registers_per_step * 2 * block_size;

[[gnu::target("aes")]] std::uint32_t substitute_word(std::uint32_t word)
{
    // The assist's lowest word is the S-box applied to each byte of its second word.
    const __m128i assisted = _mm_aeskeygenassist_si128(_mm_set1_epi32(static_cast<int>(word)), 0);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(assisted));
}

/// Each 64-bit half of a register turns big-endian where it is.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i big_endian_halves(__m256i value)
{
    const __m256i byte_order = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                               11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_shuffle_epi8(value, byte_order);
}

/// Counter blocks two at a time, for any counter.
class carrying_counter {
public:
    carrying_counter(std::uint64_t high, std::uint64_t low) : m_next(number{high} << 64 | low) {}

    [[gnu::target("avx2"), gnu::always_inline]] __m256i next_pair()
    {
        const number first = m_next, second = m_next + 1;
        m_next += 2;
        const auto half = [](number value, int shift) { return static_cast<long long>(value >> shift); };
        return big_endian_halves(
            _mm256_set_epi64x(half(second, 0), half(second, 64), half(first, 0), half(first, 64)));
    }

private:
    using number = unsigned __int128;
    number m_next;
};

/// Counter blocks two at a time, for a counter whose low half does not carry: one vector addition a pair.
class low_counter {
public:
    [[gnu::target("avx2")]] low_counter(std::uint64_t high, std::uint64_t low)
        : m_pair(_mm256_set_epi64x(static_cast<long long>(low + 1), static_cast<long long>(high),
                                   static_cast<long long>(low), static_cast<long long>(high)))
    {}

    [[gnu::target("avx2"), gnu::always_inline]] __m256i next_pair()
    {
        const __m256i pair = m_pair;
        m_pair = _mm256_add_epi64(m_pair, _mm256_set_epi64x(2, 0, 2, 0));
        return big_endian_halves(pair);
    }

private:
    __m256i m_pair;
};

/// The key stream of the next `count` counter pairs, encrypted side by side.
template <std::size_t count, class counter>
[[gnu::target("aes,avx2,vaes"), gnu::always_inline]] inline void
encrypt_counters(__m256i (&stream)[count], const __m256i* round_key, int rounds, counter& next)
{
#pragma GCC unroll 8
    for (auto& blocks : stream) blocks = _mm256_xor_si256(next.next_pair(), round_key[0]);
    for (int round = 1; round < rounds; ++round) {
#pragma GCC unroll 8
        for (auto& blocks : stream) blocks = _mm256_aesenc_epi128(blocks, round_key[round]);
    }
#pragma GCC unroll 8
    for (auto& blocks : stream) blocks = _mm256_aesenclast_epi128(blocks, round_key[rounds]);
}

/// XORs the key stream into `size` bytes of `data`, as far as it reaches.
template <std::size_t count>
[[gnu::target("avx2"), gnu::always_inline]] inline void apply_stream(std::uint8_t* data, std::size_t size,
                                                                     const __m256i (&stream)[count])
{
    const std::size_t whole = std::min(count, size / sizeof(__m256i));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < whole; ++i) {
        auto* at = reinterpret_cast<__m256i*>(data + i * sizeof(__m256i));
        _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), stream[i]));
    }
}

template <class counter>
[[gnu::target("aes,avx2,vaes")]] void apply(const aes_round_keys& keys, counter next, byte_span buffer)
{
    __m256i round_key[aes_round_keys::most_rounds + 1];
    for (int round = 0; round <= keys.rounds; ++round)
        round_key[round] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(keys.bytes.data() + round * block_size)));

    std::uint8_t* data = buffer.data();
    std::size_t left = buffer.size();
    for (; left >= step_size; data += step_size, left -= step_size) {
        __m256i stream[registers_per_step];
        encrypt_counters(stream, round_key, keys.rounds, next);
        apply_stream(data, step_size, stream);
    }

    // The rest, two registers at a time: fewer at once would wait on each round's result.
    constexpr std::size_t pair_size = 2 * sizeof(__m256i);
    for (; left > 0; data += pair_size, left -= std::min(left, pair_size)) {
        __m256i stream[2];
        encrypt_counters(stream, round_key, keys.rounds, next);
        apply_stream(data, left, stream);
        if (left < pair_size) {
            alignas(32) std::uint8_t bytes[pair_size];
            std::memcpy(bytes, stream, sizeof bytes);
            const std::size_t done = left / sizeof(__m256i) * sizeof(__m256i);
            xor_bytes(data + done, bytes + done, left - done);
            explicit_bzero(bytes, sizeof bytes);
        }
    }
    // The first round key of AES-128 is the key itself. Wiped at every call, as fast as memset.
    explicit_bzero(round_key, sizeof round_key);
}

}  // namespace

aes_round_keys::~aes_round_keys()
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool aes_round_keys::expand(byte_view key)
{
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
    if (!have_wide_aes_instructions()) return false;

    // The schedule of FIPS 197 on words whose first byte is the lowest, as the instructions see them.
    const std::size_t key_words = key.size() / 4;
    rounds = static_cast<int>(key_words) + 6;
    const std::size_t words = 4 * (static_cast<std::size_t>(rounds) + 1);
    std::array<std::uint32_t, (most_rounds + 1) * 4> schedule{};
    std::memcpy(schedule.data(), key.data(), key.size());
    std::uint32_t round_constant = 1;
    for (std::size_t i = key_words; i < words; ++i) {
        std::uint32_t word = schedule[i - 1];
        if (i % key_words == 0) {
            word = substitute_word((word >> 8) | (word << 24)) ^ round_constant;
            round_constant = (round_constant << 1) ^ (round_constant & 0x80 ? 0x11b : 0);
        } else if (key_words == 8 && i % key_words == 4) {
            word = substitute_word(word);
        }
        schedule[i] = schedule[i - key_words] ^ word;
    }
    std::memcpy(bytes.data(), schedule.data(), words * 4);
    OPENSSL_cleanse(schedule.data(), sizeof schedule);
    return true;
}

bool have_wide_aes_instructions()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2") &&
               __builtin_cpu_supports("vaes");
    }();
    return have;
}

[[gnu::target("aes,avx2,vaes")]] void apply_aes_counter_mode(const aes_round_keys& keys, std::uint64_t high,
                                                             std::uint64_t low, byte_span buffer)
{
    const std::uint64_t blocks = buffer.size() / block_size + 1;
    if (low <= ~std::uint64_t{0} - blocks)
        apply(keys, low_counter(high, low), buffer);
    else
        apply(keys, carrying_counter(high, low), buffer);
}

}  // namespace vemo
