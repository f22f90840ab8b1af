/*
 * Computes the checksum one byte at a time, most significant bit first, from 256 remainders built
 * at compile time.
 */
#include "ts/toolkit/crc32.h"

#include <array>

namespace vemo {
namespace {

constexpr std::uint32_t polynomial = 0x04C11DB7;

constexpr auto remainders = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc << 1 ^ (crc >> 31 ? polynomial : 0);
        table[i] = crc;
    }
    return table;
}();

}  // namespace

std::uint32_t crc32_mpeg2(byte_view data)
{
    if (!data.data()) return 0;
    std::uint32_t crc = 0xFFFFFFFF;
    // The byte joins the top eight bits, which pick the remainder, while the rest move up.
    for (const std::uint8_t byte : data) crc = crc << 8 ^ remainders[crc >> 24 ^ byte];
    return crc;
}

}  // namespace vemo
