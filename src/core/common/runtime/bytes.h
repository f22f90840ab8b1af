#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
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
#pragma GCC unroll 8
    for (std::size_t i = 0; i < sizeof(T); ++i)
        to[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

}  // namespace vemo
