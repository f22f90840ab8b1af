/*
 * Turns the buffers between two PCRs into a schedule. add() gathers them until a second PCR ends
 * the block, close() takes the distance between the PCRs as the duration, and next_due_time() and
 * pop() play the block out. The end PCR stays behind as the start of the next block, which then
 * needs just one more. close() relies on the last buffer carrying a PCR, as it does right after
 * add() returned true.
 */
#include "ts/source/pcr_block.h"

#include "core/common/runtime/clock.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {
namespace {

/// One byte in one 90 kHz tick is this many kilobits per second.
constexpr std::int64_t kbps_per_byte_per_tick = 720;
constexpr std::int64_t quick_tail_ticks = 900;

}  // namespace

bool pcr_block::add(paced_packet packet)
{
    const std::optional<pcr_position> pcr = packet.pcr;
    m_gathered_bytes += packet.buffer.size();
    m_packets.push_back(std::move(packet));
    if (!pcr) return false;
    if (m_end_pcr) return true;

    m_end_pcr = pcr->pcr;
    m_start_pcr_offset = 0;
    m_end_pcr_offset = pcr->offset;
    return false;
}

void pcr_block::close(std::int64_t clock_offset)
{
    const pcr_position& end = *m_packets.back().pcr;
    m_duration = end.pcr - *m_end_pcr;
    // The bytes from one PCR packet to the other: ten buffers of 1316 with PCRs at 188 and then
    // 376 give 13160 + 376 - 188 = 13348.
    m_block_bytes = m_gathered_bytes + end.offset - m_end_pcr_offset;
    m_end_pcr = end.pcr;
    m_start_pcr_offset = std::exchange(m_end_pcr_offset, end.offset);

    const std::int64_t kbps = m_duration > 0 ? m_block_bytes * kbps_per_byte_per_tick / m_duration : 0;
    if (kbps <= 0 || kbps > m_max_kbps) m_duration = ticks_at_fallback_rate(m_block_bytes);
    schedule(clock_offset);
}

void pcr_block::close_tail(std::optional<std::int64_t> clock_offset, bool quickly)
{
    if (!m_end_pcr || !clock_offset) {
        m_end_pcr = now_90khz();
        clock_offset = 0;
        m_duration = ticks_at_fallback_rate(m_gathered_bytes);
    } else if (quickly) {
        m_duration = quick_tail_ticks;
    } else {
        // m_packet_count still belongs to the last block here: if that had 10 buffers in 4500
        // ticks, a tail of 3 gets (13500 + 5) / 10 = 1350.
        m_duration = (m_duration * std::ssize(m_packets) + m_packet_count / 2) / m_packet_count;
    }
    *m_end_pcr += m_duration;
    schedule(*clock_offset);
}

std::int64_t pcr_block::ticks_at_fallback_rate(std::int64_t bytes) const
{
    return bytes * kbps_per_byte_per_tick / m_fallback_kbps;
}

void pcr_block::schedule(std::int64_t clock_offset)
{
    m_clock_offset = clock_offset;
    m_packet_count = std::ssize(m_packets);
    m_gathered_bytes = 0;
    m_closed = true;
}

std::int64_t pcr_block::next_due_time() const
{
    const std::int64_t start = *m_end_pcr - m_duration - ticks_before_pcr(m_start_pcr_offset);
    const std::int64_t end = *m_end_pcr - ticks_before_pcr(m_end_pcr_offset);
    const std::int64_t place = m_packet_count - std::ssize(m_packets) + 1;
    return start + (end - start) * place / m_packet_count - m_clock_offset;
}

std::int64_t pcr_block::ticks_before_pcr(std::uint32_t offset) const
{
    if (offset == 0 || offset >= ts_datagram_size || offset > m_block_bytes) return 0;
    return m_duration * offset / m_block_bytes;
}

paced_packet pcr_block::pop()
{
    paced_packet packet = std::move(m_packets.front());
    m_packets.pop_front();
    m_closed = !m_packets.empty();
    return packet;
}

paced_packet pcr_block::pop_unscheduled()
{
    paced_packet packet = std::move(m_packets.front());
    m_packets.pop_front();
    // The count no longer reaches back to the start PCR, so that goes too.
    m_gathered_bytes -= packet.buffer.size();
    m_end_pcr.reset();
    return packet;
}

}  // namespace vemo
