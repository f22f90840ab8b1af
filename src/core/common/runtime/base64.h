#pragma once

#include <string>
#include <string_view>

namespace vemo {

/// Decodes RFC 4648 base64 up to the first '='. It never fails: a character outside the alphabet, a line
/// break included, counts as 0, and an incomplete last group without '=' is dropped.
std::string base64_decode(std::string_view text);

}  // namespace vemo
