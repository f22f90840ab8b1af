#pragma once

#include "core/common/protocol/wire_constants.h"
#include "core/common/runtime/bytes.h"

#include <optional>

namespace vemo {

/// The header that a source puts in front of each payload: a flags byte, perhaps further bytes, and a nonce
/// if the payload is encrypted. A value.
struct source_header {
    static constexpr std::uint8_t length_mask = 0x03;  ///< The bytes behind the first.
    static constexpr std::uint8_t sync_kind_0 = 0x04;
    static constexpr std::uint8_t compressed_bit = 0x08;
    static constexpr std::uint8_t encrypted_bit = 0x10;
    static constexpr std::uint8_t kind_mask = 0x60;
    static constexpr std::uint8_t kind_1 = 0x20;
    static constexpr std::uint8_t sync_kind_1 = 0x80;

    std::uint8_t flags = 0;
    std::size_t length = 1;  ///< Without the nonce.

    /// No result for a packet that is shorter than its header says.
    static std::optional<source_header> of(byte_view packet)
    {
        if (packet.empty()) return std::nullopt;
        source_header header{packet[0], (packet[0] & length_mask) + 1u};
        // The longest form tells in its last byte how much more follows.
        if (header.length == 4 && packet.size() >= 4) header.length += packet[3] >> 6;
        if (header.payload_offset() > packet.size()) return std::nullopt;
        return header;
    }

    bool compressed() const { return (flags & compressed_bit) != 0; }
    bool encrypted() const { return (flags & encrypted_bit) != 0; }
    std::size_t payload_offset() const { return length + (encrypted() ? nonce_size : 0); }

    /// Whether a decoder can start at this packet.
    bool is_sync_point() const
    {
        const int kind = flags & kind_mask;
        return (kind == 0 && (flags & sync_kind_0) != 0) || (kind == kind_1 && (flags & sync_kind_1) != 0);
    }
};

}  // namespace vemo
