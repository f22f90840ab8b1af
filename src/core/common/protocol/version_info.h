#pragma once

#include "core/common/protocol/record.h"

#include <compare>
#include <string>

namespace vemo {

/// The version of this library or of a peer. Versions order field by field, so that a feature test reads
/// `remote > version_info{1, 14, 0, 41720}`. All zero means that the peer has not told its version.
struct version_info {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::uint32_t build = 0;

    /// For example "1.16.12.45162".
    std::string to_string() const;
    void clear() { *this = {}; }

    /// The wire form is the version block.
    bool encode(byte_writer& out) const;
    static version_info decode(byte_view block);

    auto operator<=>(const version_info&) const = default;
};

version_info local_version_info();

/// Peers above build 7954 know the full packet rate of the stream parameters and the extension of the
/// keep-alive reply.
constexpr bool has_extended_records(std::uint32_t build)
{
    return build > 7954;
}

}  // namespace vemo
