#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vemo::test {

using bytes = std::vector<std::uint8_t>;

/// White space between the bytes is ignored.
bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> data);
/// The same bytes for the same seed.
bytes random_bytes(std::size_t count, unsigned seed = 1);

}  // namespace vemo::test
