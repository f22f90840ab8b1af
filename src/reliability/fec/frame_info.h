#pragma once

#include <cstdint>

namespace vemo {

/// What a payload's first byte says about the video frame in it.
struct frame_info {
    static constexpr uint8_t unmarked = 0;
    static constexpr uint8_t key_frame = 1;

    uint8_t kind = unmarked;
    bool start = false;  ///< The frame begins in this payload.

    static constexpr frame_info decode(uint8_t flags)
    {
        return {.kind = static_cast<uint8_t>(flags >> 5 & 3), .start = (flags & 0x80) != 0};
    }

    /// A GOP runs from the start of one key frame to the start of the next.
    constexpr bool starts_gop() const { return kind == key_frame && start; }
};

}  // namespace vemo
