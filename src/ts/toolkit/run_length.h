/// The run-length code of compressed payloads. Free functions without state, callable from any thread.
///
/// Bytes stand for themselves, except behind the escape FF FF:
///
///     FF FF 00     two FF
///     FF FF 01     three FF
///     FF FF n c    n copies of c, for n from 2 to 250
///     FF FF FF     the first FF is a literal, and the escape begins one byte later
#pragma once

#include "core/common/runtime/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemo {

inline constexpr std::uint8_t rle_escape = 0xFF;
inline constexpr std::size_t rle_max_run = 250;

/// Returns the number of bytes written, or nothing when the output is too small.
std::optional<std::size_t> rle_encode(byte_view input, byte_span output, std::size_t max_run = rle_max_run);

/// What ends a decoding.
enum class rle_until {
    input_used,   ///< The whole input is decoded, and must fit the output.
    output_full,  ///< The output must be filled exactly, and the input may go on.
};

enum class rle_error { none, size_mismatch, run_past_output, run_byte_missing, bad_run_length };

struct rle_decoded {
    rle_error error = rle_error::none;
    std::size_t consumed = 0;
    std::size_t written = 0;
};

rle_decoded rle_decode(byte_view input, byte_span output, rle_until until);

}  // namespace vemo
