/*
 * Walks the transport packets of a buffer and follows the tables: the PAT gives the PMT's PID, and
 * the complete PMT either names an SCTE-35 stream or gets one added. Replacing one PMT packet by
 * several may swap the buffer for a longer one in the middle of the walk. Packets queued from
 * elsewhere wait in a lock-free queue until the delivering thread takes them. They share one
 * continuity counter with the SCTE-35 packets already in the stream.
 */
#include "ts/source/scte35_injector.h"

#include <algorithm>

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

/// The PIDs below this one are reserved for tables.
constexpr std::uint16_t first_stream_pid = 32;

bool completes_table(psi_section& table, const std::uint8_t* packet)
{
    psi_result result = table.add_packet(packet);
    // The packet that broke the old section may itself begin a new one, so it is offered again to
    // an empty table.
    if (result == psi_result::error) {
        table.reset();
        result = table.add_packet(packet);
    }
    return result == psi_result::table_complete;
}

}  // namespace

void scte35_injector::cursor::replace_with(std::span<const ts_packet> packets)
{
    // One packet is replaced, so three new ones lengthen the buffer by two, or 376 bytes. At least
    // one is required, because the subtraction is unsigned.
    if (const std::size_t growth = (packets.size() - 1) * ts_packet_size; growth > 0) {
        const std::uint32_t headroom = buffer.front_room();
        const std::size_t size = buffer.size() + growth;
        buffer_handle longer = buffer_handle::allocate(static_cast<std::uint32_t>(headroom + size));
        longer.set_offset(static_cast<std::int32_t>(headroom));
        longer.set_size(size);
        longer.copy_marks_from(buffer);

        std::ranges::copy(buffer.bytes().first(position), longer.data());
        // The tail still begins with the packet being replaced. It lands in the slot of the last
        // new packet, and the loop below overwrites it there.
        std::ranges::copy(buffer.bytes().subspan(position), longer.data() + position + growth);
        buffer = std::move(longer);
    }
    for (const ts_packet& replacement : packets) {
        std::ranges::copy(replacement, packet());
        position += ts_packet_size;
    }
    // Steps back onto the last packet written, so that the increment in fix_pmt() moves to the
    // first unread one.
    position -= ts_packet_size;
}

void scte35_injector::fix_pmt(buffer_handle& buffer)
{
    cursor at{buffer, rtp_ts_payload_offset(buffer.bytes())};
    // The size is read anew at each step because a rewritten PMT can lengthen the buffer. An
    // incomplete packet at the end is left untouched.
    for (; at.position + ts_packet_size <= buffer.size(); at.position += ts_packet_size) {
        if (!ts_has_payload(at.packet())) continue;

        const std::uint16_t pid = ts_get_pid(at.packet());
        if (pid == ts_pat_pid) {
            if (!on_pat_packet(at.packet())) return;
        } else if (pid == m_pmt_pid) {
            if (!on_pmt_packet(at)) return;
        } else if (pid == m_scte35_pid) {
            on_scte35_packet(at.packet());
        }
    }
}

bool scte35_injector::on_pat_packet(const std::uint8_t* packet)
{
    if (!completes_table(m_pat, packet)) return true;

    // Entry 0 is not a program: it names the PID of the network information table.
    const auto first_program = m_pat.programs().upper_bound(0);
    if (first_program == m_pat.programs().end()) {
        VEMO_LOG(error, general) << "data_source::fix_pmt() " << m_id << " PAT TABLE EMPTY ";
        return false;
    }
    m_pmt_pid = first_program->second;
    return true;
}

bool scte35_injector::on_pmt_packet(cursor& at)
{
    if (!completes_table(m_pmt, at.packet())) {
        // A null packet holds the place, so the packet count and the positions that follow stay as
        // they were.
        ts_write_null_packet(at.packet());
        return true;
    }
    // Taken once, from the first PMT completed. Rebuilt tables then count on from it, since they
    // may need a different number of packets than arrived.
    if (!m_pmt_counter) m_pmt_counter = ts_get_continuity_counter(at.packet());

    const bool announced = adopt_scte35_stream();
    const bool added = !announced && add_scte35_stream();
    if (added && rebuild_pmt())
        write_rebuilt_pmt(at);
    else
        at.replace_with(m_pmt.received_packets());
    return announced || added;
}

bool scte35_injector::adopt_scte35_stream()
{
    for (const auto& [pid, stream] : m_pmt.elementary_streams()) {
        if (stream.stream_type != stream_type_scte35) continue;
        m_scte35_pid = pid;
        return true;
    }
    return false;
}

bool scte35_injector::add_scte35_stream()
{
    // A PID once chosen is kept, so repeated PMTs announce the same one.
    if (!m_scte35_pid) m_scte35_pid = find_free_pid();
    if (!m_scte35_pid) {
        VEMO_LOG(error, general) << "data_source::fix_pmt() " << m_id << " NO EMPTY PID ";
        return false;
    }
    if (!m_pmt.add_es(*m_scte35_pid, stream_type_scte35)) {
        VEMO_LOG(error, general) << "hls_source_async::fix_pmt() " << m_id << " ADD PID FAIL "
                                 << *m_scte35_pid;
        return false;
    }
    status_code earlier_failure = status_code::muxing_error;
    // Clears only a muxing error; any other status stays as it is.
    m_status.compare_exchange_strong(earlier_failure, status_code::none);
    return true;
}

std::optional<std::uint16_t> scte35_injector::find_free_pid() const
{
    // With the PMT on 32 and video on 33, the result is 34.
    for (std::uint16_t pid = first_stream_pid; pid < ts_null_pid; ++pid)
        if (pid != m_pmt_pid && pid != m_pmt.get_pcr_pid() && !m_pmt.elementary_streams().contains(pid))
            return pid;
    return std::nullopt;
}

bool scte35_injector::rebuild_pmt()
{
    std::set<std::uint16_t> pids;
    for (const auto& [pid, stream] : m_pmt.elementary_streams()) pids.insert(pid);
    if (m_pmt.rebuild_for_pids(pids) == pmt_rebuild_result::ok) return true;

    VEMO_LOG(error, general) << "data_source::fix_pmt() " << m_id << " failed to inject PMT ";
    m_status = status_code::muxing_error;
    return false;
}

void scte35_injector::write_rebuilt_pmt(cursor& at)
{
    // Saved first, because replace_with() moves the cursor to the last packet. The loop then
    // numbers the whole range, both ends included.
    const std::size_t first = at.position;
    at.replace_with(m_pmt.get_packets());
    for (std::size_t position = first; position <= at.position; position += ts_packet_size)
        ts_set_continuity_counter(at.buffer.data() + position, (*m_pmt_counter)++);
}

void scte35_injector::on_scte35_packet(std::uint8_t* packet)
{
    // The first packet seen sets the start. If it carries 5 and one queued packet follows as 6,
    // the next one from the stream is renumbered 7.
    if (!m_scte35_counter) m_scte35_counter = ts_get_continuity_counter(packet);
    stamp_continuity_counter(packet);
}

void scte35_injector::stamp_continuity_counter(std::uint8_t* packet)
{
    const unsigned counter = m_scte35_counter.value_or(0);
    ts_set_continuity_counter(packet, counter);
    m_scte35_counter = counter + 1;
}

// Answers false for a wrong size and also when the queue is full; the packet is then not kept.
bool scte35_injector::queue_packet(byte_view packet)
{
    if (packet.size() != ts_packet_size) return false;
    ts_packet copy;
    std::ranges::copy(packet, copy.begin());
    return m_waiting.push(copy);
}

std::size_t scte35_injector::take_packets(byte_span room)
{
    std::size_t written = 0;
    // Room is checked before the pop, so a packet that does not fit stays queued. 400 bytes of
    // room take two packets, 376 bytes.
    for (ts_packet packet; written + ts_packet_size <= room.size() && m_waiting.pop(packet);) {
        stamp_continuity_counter(packet.data());
        std::ranges::copy(packet, &room[written]);
        written += ts_packet_size;
    }
    return written;
}

}  // namespace vemo
