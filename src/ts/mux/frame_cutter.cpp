/*
 * Cuts one frame into transport packets, one for each call of gen_ts_packet. Every call takes the
 * next bytes off m_rest, and the first also writes what must precede them: the PES header and the
 * prefix, or the pointer field of a section. Space that the frame leaves goes to an adaptation
 * field ahead of the payload, except in the first packet of a section, which is padded at its end.
 * A PES frame should pass length_fits first, because its length is cast to 16 bits.
 */
#include "ts/mux/frame_cutter.h"

#include "ts/toolkit/pes.h"

#include <algorithm>
#include <utility>

namespace vemo {
namespace {

constexpr std::size_t pes_fixed_header_size = pes_start_size + pes_optional_header_size;
/// Sizes of an adaptation field, its length byte included.
constexpr std::size_t flags_field_size = 2;
constexpr std::size_t pcr_field_size = 1 + ts_af_pcr_length;

void write_adaptation_field(std::uint8_t* field, std::size_t size, bool discontinuity,
                            std::optional<std::int64_t> pcr)
{
    // The length byte does not count itself. A field of one byte is therefore a lone 0 without
    // flags, which is how a single spare byte gets filled.
    field[0] = static_cast<std::uint8_t>(size - 1);
    if (size < flags_field_size) return;
    ts_af_set_flags(field, discontinuity ? ts_af_discontinuity : 0);
    if (pcr) ts_af_set_pcr(field, *pcr);
    ts_af_fill_stuffing(field);
}

}  // namespace

bool frame_cutter::length_fits() const
{
    return !m_frame.stream_id || pes_packet_length() <= UINT16_MAX;
}

void frame_cutter::gen_ts_packet(std::uint8_t* packet, std::optional<std::int64_t> pcr)
{
    const bool first = std::exchange(m_at_start, false);
    std::fill_n(packet, ts_header_size, 0);
    ts_set_sync_byte(packet);
    ts_set_pusi(packet, first);
    ts_set_pid(packet, m_frame.pid);
    ts_set_adaptation_field_control(packet, ts_afc_payload);
    std::uint8_t* next = packet + ts_header_size;
    // This packet has no adaptation field, so a PCR passed for it is not written.
    if (first && !m_frame.stream_id) return write_section_start(next);

    const bool discontinuity = first && m_frame.discontinuity;
    const std::size_t headers = first ? pes_fixed_header_size + timestamps_size() + m_frame.prefix.size() : 0;
    // A PCR field also holds the flags byte, so it has room for the discontinuity flag as well.
    const std::size_t least_field = pcr ? pcr_field_size : discontinuity ? flags_field_size : 0;
    // With 184 payload bytes and no PCR, a later packet takes 184 of 500 remaining bytes; when 100
    // remain, it takes those and the field fills 84. Headers and field must fit in the payload
    // together, since the subtraction is unsigned.
    const std::size_t count = std::min(m_rest.size(), ts_max_payload_size - headers - least_field);

    // The adaptation field takes up whatever the frame leaves.
    if (const std::size_t field_size = ts_max_payload_size - headers - count; field_size > 0) {
        ts_set_adaptation_field_control(packet, ts_afc_adaptation | ts_afc_payload);
        write_adaptation_field(next, field_size, discontinuity, pcr);
        next += field_size;
    }
    if (first) next = std::ranges::copy(m_frame.prefix, write_pes_header(next)).out;
    take_bytes(next, count);
}

std::size_t frame_cutter::timestamps_size() const
{
    if (!m_frame.pts) return 0;
    return m_frame.dts ? 2 * pes_timestamp_size : pes_timestamp_size;
}

std::size_t frame_cutter::pes_packet_length() const
{
    // A length of 0 means unbounded, which transport streams permit for video.
    if (m_frame.stream_id == pes_stream_id_video) return 0;
    // Counts what follows the length field, so the start part is left out. It uses the whole
    // frame, not m_rest, and does not change as bytes are taken.
    return pes_optional_header_size + timestamps_size() + m_frame.prefix.size() + m_frame.bytes.size();
}

std::uint8_t* frame_cutter::write_pes_header(std::uint8_t* header) const
{
    // Clears the header first, so that fields not set below stay 0.
    std::uint8_t* const end = std::fill_n(header, pes_fixed_header_size + timestamps_size(), 0);
    pes_writer start(header);
    start.set_start_code();
    start.set_stream_id(*m_frame.stream_id);
    start.set_packet_length(static_cast<std::uint16_t>(pes_packet_length()));

    pes_optional_writer optional(header + pes_start_size);
    optional.set_marker();
    optional.set_data_alignment();
    optional.set_header_data_length(static_cast<std::uint8_t>(timestamps_size()));
    if (!m_frame.pts) return end;
    optional.set_pts_dts_flags(m_frame.dts ? pts_dts_flags::pts_and_dts : pts_dts_flags::pts);
    optional.set_pts(static_cast<std::uint64_t>(*m_frame.pts));
    if (m_frame.dts) optional.set_dts(static_cast<std::uint64_t>(*m_frame.dts));
    return end;
}

void frame_cutter::write_section_start(std::uint8_t* payload)
{
    payload[0] = 0;  // pointer_field
    std::uint8_t* const end = take_bytes(payload + 1, std::min(m_rest.size(), ts_max_payload_size - 1));
    std::fill(end, payload + ts_max_payload_size, ts_stuffing_byte);
}

std::uint8_t* frame_cutter::take_bytes(std::uint8_t* to, std::size_t count)
{
    to = std::copy_n(m_rest.data(), count, to);
    m_rest = m_rest.subspan(count);
    return to;
}

}  // namespace vemo
