#pragma once

#include "core/common/runtime/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vemo {

/// The round keys of AES-128, -192 or -256, expanded once for the processor's wide AES instructions: each
/// round key twice, side by side, as a 256-bit register holds it. They are wiped when they go.
struct aes_round_keys {
    static constexpr int most_rounds = 14;

    aes_round_keys() = default;
    aes_round_keys(const aes_round_keys&) = delete;
    aes_round_keys& operator=(const aes_round_keys&) = delete;
    ~aes_round_keys();

    /// Expands a key of 16, 24 or 32 bytes; any other length leaves the keys as they were.
    bool expand(byte_view key);

    alignas(32) std::array<std::uint8_t, (most_rounds + 1) * 32> bytes{};
    int rounds = 0;
};

/// Whether this processor runs AES two blocks at a time in a 256-bit register.
bool have_wide_aes_instructions();

/// Counter mode with the wide AES instructions, which `have_wide_aes_instructions` must have
/// confirmed: XORs into `buffer` the encryption of the counter, taken as the 128-bit big-endian
/// number `high`:`low`, and of each number after it, wrapping round at 2^128. Leaves neither round keys nor
/// key stream in the vector registers or in the stack frames that it used.
///
/// Two copies escape that. A signal that arrives during the call makes the kernel save every vector register
/// in a signal frame, below the frames that the wipe reaches. In 2,000 calls on 256 KiB, with SIGPROF every
/// 50 us, a block of key stream was left on the stack after 317 calls and a round key after 1,179; without
/// signals, none. A wipe as deep as a signal frame (several KiB with AVX-512) would cost more than a tenth of
/// the path. And AddressSanitizer with `detect_stack_use_after_return` keeps locals in its fake stack, on the
/// heap, where the wipe does not look.
void apply_aes_counter_mode(const aes_round_keys& keys, std::uint64_t high, std::uint64_t low,
                            byte_span buffer);

}  // namespace vemo
