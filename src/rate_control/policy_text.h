#pragma once

#include <locale>
#include <span>
#include <sstream>
#include <string>

// Numbers as they appear in the policy's log lines, the same in every locale.

namespace vemo {

template <typename... Pieces>
std::string to_text(const Pieces&... pieces)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    (text << ... << pieces);
    return text.str();
}

/// With six decimals.
inline std::string fixed_point_text(double value)
{
    return to_text(std::fixed, value);
}

template <typename Number>
std::string joined_text(std::span<const Number> values, const char* separator)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    for (std::size_t i = 0; i < values.size(); ++i) text << (i == 0 ? "" : separator) << values[i];
    return text.str();
}

}  // namespace vemo
