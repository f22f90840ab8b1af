#pragma once

#include <array>

#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/rtp_header.h"

namespace vemo {

/// The media packets that the row/column FEC receiver holds, found by sequence number without searching.
/// Owned by that receiver and used on its thread.
class rtp_window {
public:
    static constexpr int size = 4096;

    /// It may still hold the packet of an earlier turn of the window.
    struct slot {
        buffer_handle packet;
        std::uint16_t sequence = 0;
        bool recovered = false;

        bool holds(std::uint16_t wanted) const { return packet && sequence == wanted; }
    };

    slot& operator[](std::uint16_t sequence) { return m_slots[sequence % size]; }
    const slot& operator[](std::uint16_t sequence) const { return m_slots[sequence % size]; }

private:
    std::array<slot, size> m_slots;
};

/// The sequence numbers from `from` up to but not including `to`.
struct rtp_range {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
};

constexpr bool is_before(std::uint16_t sequence, std::uint16_t other)
{
    return rtp_sequence_distance(sequence, other) > 0;
}

constexpr std::uint16_t sequence_plus(std::uint16_t sequence, int count)
{
    return static_cast<std::uint16_t>(sequence + count);
}

}  // namespace vemo
