/*
 * Encodes by alternating between a stretch of literals and one run, until the input is used up or
 * the output is full. Decoding mirrors this: it copies up to the next FF, then lets read_code
 * decide whether that FF is a literal or begins an escape. Both directions work in the caller's
 * buffers and report failure through the result.
 */
#include "ts/toolkit/run_length.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vemo {
namespace {

/// Shorter runs of an ordinary byte are cheaper as literals.
constexpr std::size_t min_run = 4;
/// The escape and the count.
constexpr std::size_t code_size = 3;
constexpr std::size_t lanes = sizeof(__m128i);

__m128i load(const std::uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// A pair of FF needs a code even when nothing follows, because as literals it could be read as an
// escape. Any other byte needs four in a row.
bool starts_run(byte_view data)
{
    if (data.size() < 2 || data[0] != data[1]) return false;
    return data[0] == rle_escape || (data.size() >= min_run && data[0] == data[2] && data[0] == data[3]);
}

/// Counts the bytes in front of the first run that needs an escape. Coded video has almost none, so the
/// search looks at sixteen positions at once.
std::size_t count_literals(byte_view data)
{
    const __m128i escape = _mm_set1_epi8(static_cast<char>(rle_escape));
    std::size_t i = 0;
    // The furthest load starts at i + 3 and ends at i + 18, so a block needs 19 bytes. Shorter
    // tails go through starts_run, which applies the same test to one position.
    for (; i + lanes + min_run - 1 <= data.size(); i += lanes) {
        const std::uint8_t* at = &data[i];
        const __m128i first = load(at);
        const __m128i pair = _mm_cmpeq_epi8(first, load(at + 1));
        const __m128i two_more =
            _mm_and_si128(_mm_cmpeq_epi8(first, load(at + 2)), _mm_cmpeq_epi8(first, load(at + 3)));
        const __m128i runs = _mm_and_si128(pair, _mm_or_si128(two_more, _mm_cmpeq_epi8(first, escape)));
        // Bit k of the mask stands for position i + k, so the lowest set bit is the first run.
        if (const auto found = static_cast<unsigned>(_mm_movemask_epi8(runs)))
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    while (i < data.size() && !starts_run(data.subspan(i))) ++i;
    return i;
}

// Needs at least one byte. A longer run is split: 600 equal bytes become 250, 250 and 100.
std::size_t run_length(byte_view data, std::size_t max_run)
{
    const std::size_t limit = std::min(data.size(), max_run);
    std::size_t length = 1;
    while (length < limit && data[length] == data[0]) ++length;
    return length;
}

struct run_code {
    rle_error error = rle_error::none;
    std::size_t size = 1;  ///< Input bytes.
    std::size_t count = 1;
    std::uint8_t value = rle_escape;
};

/// Reads the code at the start of an input whose first byte is 0xFF.
run_code read_code(byte_view input)
{
    // A third FF means that the first one is a literal, as when a lone FF precedes the code of
    // another run. An FF with fewer than two bytes behind it is also a literal. The default result
    // describes this case: one byte in, one FF out.
    if (input.size() < code_size || input[1] != rle_escape || input[2] == rle_escape) return {};
    const std::size_t count = input[2];
    if (count < 2) return {.size = code_size, .count = count + 2};
    if (count > rle_max_run) return {.error = rle_error::bad_run_length};
    if (input.size() == code_size) return {.error = rle_error::run_byte_missing};
    return {.size = code_size + 1, .count = count, .value = input[code_size]};
}

}  // namespace

// max_run has to lie between min_run and rle_max_run. A smaller one would cut ordinary runs down
// to the short form, which decodes to FF, and a larger one gives counts that read_code rejects.
std::optional<std::size_t> rle_encode(byte_view input, byte_span output, std::size_t max_run)
{
    std::size_t written = 0;
    const auto append = [&](const std::uint8_t* bytes, std::size_t size) {
        if (size > output.size() - written) return false;
        std::copy_n(bytes, size, output.data() + written);
        written += size;
        return true;
    };

    while (!input.empty()) {
        const std::size_t literals = count_literals(input);
        if (!append(input.data(), literals)) return std::nullopt;
        input = input.subspan(literals);
        if (input.empty()) break;

        const std::size_t run = run_length(input, max_run);
        // Only FF gets here with fewer than four, so the short form can leave out the byte: three
        // FF become FF FF 01, while four become FF FF 04 FF.
        const bool few_escapes = run < min_run;
        const std::uint8_t code[] = {rle_escape, rle_escape,
                                     static_cast<std::uint8_t>(few_escapes ? run - 2 : run), input[0]};
        if (!append(code, few_escapes ? code_size : code_size + 1)) return std::nullopt;
        input = input.subspan(run);
    }
    return written;
}

rle_decoded rle_decode(byte_view input, byte_span output, rle_until until)
{
    rle_decoded result;
    while (result.consumed < input.size() && result.written < output.size()) {
        const byte_view rest = input.subspan(result.consumed);
        const byte_span room = output.subspan(result.written);

        if (rest[0] != rle_escape) {
            // Bounded by the room as well, so that with output_full the bytes of whatever follows
            // stay unread. The first byte is no FF, so at least one byte is copied and the loop
            // advances.
            const std::size_t limit = std::min(rest.size(), room.size());
            const auto* escape =
                static_cast<const std::uint8_t*>(std::memchr(rest.data(), rle_escape, limit));
            const std::size_t literals = escape ? static_cast<std::size_t>(escape - rest.data()) : limit;
            std::memcpy(room.data(), rest.data(), literals);
            result.consumed += literals;
            result.written += literals;
            continue;
        }

        const run_code code = read_code(rest);
        if (code.error != rle_error::none) return {.error = code.error};
        // A run is not cut to fit; one that crosses the end of the output is an error.
        if (code.count > room.size()) return {.error = rle_error::run_past_output};
        std::memset(room.data(), code.value, code.count);
        result.consumed += code.size;
        result.written += code.count;
    }

    const bool done =
        until == rle_until::input_used ? result.consumed == input.size() : result.written == output.size();
    // An error result has zero counts, although part of the output may have been written.
    return done ? result : rle_decoded{.error = rle_error::size_mismatch};
}

}  // namespace vemo
