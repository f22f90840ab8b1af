#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

/// Byte views, and integers in either byte order. The loads and stores here check nothing: they are for
/// fixed offsets in memory whose size is already known. Anything else goes through byte_reader and
/// byte_writer.

namespace vemo {

using byte_view = std::span<const std::uint8_t>;
using byte_span = std::span<std::uint8_t>;

/// What can stand on the wire as a fixed number of bytes.
template <class T>
concept wire_integer = std::integral<T> || std::is_enum_v<T>;

inline byte_view bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(byte_view bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace detail {

/// The integers that a big-endian load or store can move in one piece on this processor, and swap.
template <class T>
constexpr bool swapped_in_one_piece =
    std::endian::native == std::endian::little&& std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <class T>
T byte_reversed(T value)
{
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(value)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(value)));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(value)));
}

}  // namespace detail

/// destination[i] ^= source[i] for `size` bytes; the ranges must not overlap. `width` is the widest vector of
/// the caller's build, in bytes: always inlined into a function built for 512-bit vectors, 64 becomes those.
template <std::size_t width = 64>
[[gnu::always_inline]] inline void xor_bytes(std::uint8_t* destination, const std::uint8_t* source,
                                             std::size_t size)
{
    using vector [[gnu::vector_size(width)]] = std::uint8_t;
    std::size_t i = 0;
    for (; i + sizeof(vector) <= size; i += sizeof(vector)) {
        vector sum, term;
        std::memcpy(&sum, destination + i, sizeof sum);
        std::memcpy(&term, source + i, sizeof term);
        sum ^= term;
        std::memcpy(destination + i, &sum, sizeof sum);
    }
    for (; i < size; ++i) destination[i] ^= source[i];
}

template <wire_integer T>
constexpr T load_le(const std::uint8_t* from)
{
    std::uint64_t value = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t{from[i]} << (8 * i);
    return static_cast<T>(value);
}

template <wire_integer T>
constexpr T load_be(const std::uint8_t* from)
{
    // The compiler does not always see the one load and swap in the loop below, as in a loop of its own.
    if constexpr (detail::swapped_in_one_piece<T>) {
        if (!std::is_constant_evaluated()) {
            T value;
            std::memcpy(&value, from, sizeof value);
            return detail::byte_reversed(value);
        }
    }
    std::uint64_t value = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i) value = value << 8 | from[i];
    return static_cast<T>(value);
}

template <wire_integer T>
constexpr void store_le(std::uint8_t* to, T value)
{
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i)
        to[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <wire_integer T>
constexpr void store_be(std::uint8_t* to, T value)
{
    if constexpr (detail::swapped_in_one_piece<T>) {
        if (!std::is_constant_evaluated()) {
            const T reversed = detail::byte_reversed(value);
            std::memcpy(to, &reversed, sizeof reversed);
            return;
        }
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i)
        to[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

}  // namespace vemo
