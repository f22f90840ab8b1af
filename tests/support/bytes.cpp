#include "support/bytes.h"

#include <cctype>
#include <random>
#include <stdexcept>

namespace vemo::test {

bytes from_hex(std::string_view hex)
{
    std::string digits(hex);
    std::erase_if(digits, [](unsigned char c) { return std::isspace(c); });
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + digits);
    bytes data;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        data.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return data;
}

std::string to_hex(std::span<const std::uint8_t> data)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : data) hex += {digits[byte >> 4], digits[byte & 15]};
    return hex;
}

bytes random_bytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    bytes data(count);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(generator());
    return data;
}

}  // namespace vemo::test
