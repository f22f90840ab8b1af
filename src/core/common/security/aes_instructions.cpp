#include "core/common/security/aes_instructions.h"

#include "core/common/runtime/cpu_features.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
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

/// The stack below its stack pointer that a function which calls nothing may use without moving it.
constexpr std::uintptr_t red_zone = 128;

/// The lowest address of the stack that the calling function can have written, for a function that calls
/// nothing: its frame ends at its stack pointer and its red zone. (The sanitizers' builds add calls; those
/// are given addresses, and the vector registers that hold our data are saved in this frame before them.)
[[gnu::always_inline]] inline std::uintptr_t lowest_stack_written()
{
    std::uintptr_t stack_pointer;
    asm volatile("mov %%rsp, %0" : "=r"(stack_pointer));
    return stack_pointer - red_zone;
}

// GCC may otherwise copy the kernel, or a part of it, for its callers' arguments, and what is said of the
// kernel here holds of it as written. Clang knows no such attribute, and makes no such copies at -O2.
#if __has_cpp_attribute(gnu::noclone)
#define VEMO_NOCLONE gnu::noclone
#else
#define VEMO_NOCLONE
#endif

/// The wide kernel. Where the compiler keeps round keys and key stream on the stack differs from build to
/// build (a spilled round key, arrays kept in memory), and no wipe written in here can reach a slot that the
/// compiler chose. So it calls nothing, clears the vector registers, and returns the lowest address of its
/// frame, which its caller wipes once it has returned. The round keys come from `keys`, already wide.
template <class counter>
[[gnu::target("aes,avx2,vaes"), gnu::noinline, VEMO_NOCLONE]] std::uintptr_t
apply(const aes_round_keys& keys, std::uint64_t high, std::uint64_t low, byte_span buffer)
{
    const auto* round_key = reinterpret_cast<const __m256i*>(keys.bytes.data());
    counter next(high, low);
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
            _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), stream[0]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(bytes) + 1, stream[1]);
            const std::size_t done = left / sizeof(__m256i) * sizeof(__m256i);
            xor_bytes<block_size>(data + done, bytes + done, left - done);
        }
    }
    _mm256_zeroall();
    return lowest_stack_written();
}

/// Zeroes the stack from `lowest` up to the return address of this call: the frame that the function its
/// caller called just before left there. In assembly, so that no frame of its own stands in the way. It
/// stores 256 bits at a time, which only the wide path's processors can, the last store ending at the
/// return address; `rep stosb`, slow to start on some processors, only for less than that. An address
/// above the stack pointer, or more than 16 KiB below it (far more than any build's kernel frame), is
/// left alone.
[[gnu::naked, gnu::noinline]] void wipe_stack_from([[maybe_unused]] std::uintptr_t lowest)
{
    asm("mov %rsp, %rcx\n\t"
        "sub %rdi, %rcx\n\t"  // the bytes to clear
        "jbe 2f\n\t"
        "cmp $16384, %rcx\n\t"
        "ja 2f\n\t"
        "cmp $32, %rcx\n\t"
        "jb 3f\n\t"
        "vpxor %xmm0, %xmm0, %xmm0\n\t"
        "lea -32(%rsp), %rax\n"  // where the last store starts
        "1: vmovdqu %ymm0, (%rdi)\n\t"
        "add $32, %rdi\n\t"
        "cmp %rax, %rdi\n\t"
        "jb 1b\n\t"
        "vmovdqu %ymm0, (%rax)\n\t"
        "vzeroupper\n"
        "2: ret\n"
        "3: xor %eax, %eax\n\t"
        "rep stosb\n\t"
        "ret");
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
    // Each round key twice, side by side, as the 256-bit registers take it.
    for (int round = 0; round <= rounds; ++round) {
        std::uint8_t* wide = bytes.data() + round * 2 * block_size;
        std::memcpy(wide, schedule.data() + round * 4, block_size);
        std::memcpy(wide + block_size, wide, block_size);
    }
    OPENSSL_cleanse(schedule.data(), sizeof schedule);
    return true;
}

bool have_wide_aes_instructions()
{
    static const bool have = cpu_has_wide_aes();
    return have;
}

void apply_aes_counter_mode(const aes_round_keys& keys, std::uint64_t high, std::uint64_t low,
                            byte_span buffer)
{
    const std::uint64_t blocks = buffer.size() / block_size + 1;
    const std::uintptr_t lowest = low <= ~std::uint64_t{0} - blocks
                                      ? apply<low_counter>(keys, high, low, buffer)
                                      : apply<carrying_counter>(keys, high, low, buffer);
    // Both kernels were called from here, with this stack pointer, so their frames lie just below it.
    wipe_stack_from(lowest);
}

}  // namespace vemo
