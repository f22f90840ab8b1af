#pragma once

#include <deque>
#include <optional>

#include "core/common/runtime/live_counter.h"
#include "core/common/runtime/windowed_max.h"
#include "ts/source/packet_output.h"

namespace vemo {

/// A PCR, and where it was found.
struct pcr_position {
    std::uint16_t pid = 0;
    std::int64_t pcr = 0;      ///< 90 kHz ticks.
    std::uint32_t offset = 0;  ///< Of its packet in the buffer.
};

/// A buffer that waits in a pcr_smoother.
struct paced_packet {
    buffer_handle buffer;
    std::optional<pcr_position> pcr;
    packet_labels labels;
    std::int64_t arrival = 0;  ///< On the local 90 kHz clock.
};

/// One run of a stream in which the PCR does not jump: its buffers in order, and its own mapping from PCR to
/// the local clock. Owned by a pcr_smoother and used under its mutex.
class pcr_continuity {
public:
    /// The offset is the largest sample of the last `window` groups of ten.
    explicit pcr_continuity(int window) : m_groups(window) {}

    /// Takes PCR minus due time of a buffer that has just arrived. True when the offset changed.
    bool update_sync(std::int64_t sample);
    /// Lets the next sample set the offset alone.
    void forget_samples();
    /// Overrides the offset until the next sample.
    void rebase(std::int64_t offset) { m_offset = offset; }
    /// PCR minus local time, once it is known.
    const std::optional<std::int64_t>& offset() const { return m_offset; }

    static std::int64_t live_count() { return live_counter<pcr_continuity>::count(); }

    std::deque<paced_packet> packets;
    /// A PCR that does not belong to this run has come.
    bool ended = false;
    /// The run was cut short, so its tail is sent quickly and not at the stream's pace.
    bool switched = false;

private:
    live_counter<pcr_continuity> m_live;
    windowed_max<std::int64_t> m_groups;
    std::int64_t m_group_maximum = 0;
    int m_group_samples = 0;
    std::optional<std::int64_t> m_offset;
};

}  // namespace vemo
