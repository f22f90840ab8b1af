#include "core/common/runtime/base64.h"

#include <cstdint>

namespace vemo {

std::string base64_decode(std::string_view text)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    const std::size_t padding = text.find('=');
    text = text.substr(0, padding != text.npos ? padding : text.size() / 4 * 4);

    std::string bytes;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char symbol : text) {
        const std::size_t value = alphabet.find(symbol);
        bits = bits << 6 | (value != alphabet.npos ? static_cast<std::uint32_t>(value) : 0);
        bit_count += 6;
        if (bit_count < 8) continue;
        bit_count -= 8;
        bytes.push_back(static_cast<char>(bits >> bit_count));
    }
    return bytes;
}

}  // namespace vemo
