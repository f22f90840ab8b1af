#pragma once

#include "ts/source/pcr_continuity.h"

namespace vemo {

/// The buffers from one PCR to the next, and the time at which each is due: they are spread evenly from the
/// start of the buffer that held the first PCR to the start of the one that holds the second.
/// A block is filled, closed, emptied and filled again. Owned by a pcr_smoother and used on its thread only.
class pcr_block {
public:
    /// A block whose rate is above the maximum, or is 0, is played at the fallback rate.
    pcr_block(std::int32_t max_kbps, std::int32_t fallback_kbps)
        : m_max_kbps(max_kbps), m_fallback_kbps(fallback_kbps)
    {}

    /// Appends a buffer. True when its PCR ends the block, which the caller then closes.
    bool add(paced_packet packet);
    /// Schedules the block. `clock_offset` is PCR minus local time.
    void close(std::int64_t clock_offset);
    /// Schedules the buffers behind a run's last PCR: at the pace of the last block, or `quickly`.
    /// Without a PCR or an offset to go by, they begin now, at the fallback rate.
    void close_tail(std::optional<std::int64_t> clock_offset, bool quickly);
    /// The next PCR is the first of a new run.
    void end_run() { m_end_pcr.reset(); }

    bool is_closed() const { return m_closed; }
    bool empty() const { return m_packets.empty(); }
    std::size_t size() const { return m_packets.size(); }
    std::int64_t bytes() const { return m_block_bytes; }
    /// Of the block being played, or of the last one; in 90 kHz ticks.
    std::int64_t duration() const { return m_duration; }
    const std::optional<std::int64_t>& end_pcr() const { return m_end_pcr; }

    /// When the first buffer of a closed block is due, on the local 90 kHz clock.
    std::int64_t next_due_time() const;
    /// Taking the last buffer opens the block again.
    paced_packet pop();

    const paced_packet& front() const { return m_packets.front(); }
    /// Takes the first buffer of an open block. The PCR at which the block began no longer counts then.
    paced_packet pop_unscheduled();

    void clear() { m_packets.clear(); }

private:
    std::int64_t ticks_before_pcr(std::uint32_t offset) const;
    std::int64_t ticks_at_fallback_rate(std::int64_t bytes) const;
    void schedule(std::int64_t clock_offset);

    const std::int32_t m_max_kbps;
    const std::int32_t m_fallback_kbps;

    std::deque<paced_packet> m_packets;
    std::int64_t m_gathered_bytes = 0;
    bool m_closed = false;

    std::optional<std::int64_t> m_end_pcr;
    std::int64_t m_duration = 4500;
    std::int64_t m_clock_offset = 0;
    std::int64_t m_block_bytes = 0;
    std::int64_t m_packet_count = 1;
    /// Where the two PCR packets lie in their buffers.
    std::uint32_t m_start_pcr_offset = 0;
    std::uint32_t m_end_pcr_offset = 0;
};

}  // namespace vemo
