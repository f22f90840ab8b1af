/*
 * Positions and fills PAT and PMT sections inside memory that the caller owns. psi_pointer yields
 * the address of a section, the writers then set fields at fixed offsets from it, and the caller
 * supplies the lengths and the CRC.
 */
#include "ts/toolkit/psi_writers.h"

#include "ts/toolkit/ts_packet.h"

namespace vemo {

psi_pointer::psi_pointer(std::uint8_t* start, bool at_payload)
{
    if (!start) return;
    m_payload = at_payload ? std::span(start, ts_max_payload_size)
                           : std::span(start, ts_packet_size).last(ts_get_payload(start).size());
}

std::uint8_t* psi_pointer::section_start() const
{
    // Only the size of the rest is used: with pointer_field 0, 183 of 184 bytes remain, so the
    // section starts at m_payload[1]. Calling set_pointer_field later changes the result.
    const std::size_t size = psi_skip_pointer_field(m_payload).size();
    return size == 0 ? nullptr : m_payload.last(size).data();
}

void psi_pointer::set_pointer_field(std::uint8_t value)
{
    if (!m_payload.empty()) m_payload[0] = value;
}

byte_view psi_skip_pointer_field(byte_view payload)
{
    if (payload.empty()) return {};
    return payload.subspan(std::min(payload.size(), std::size_t{1} + payload[0]));
}

void section_writer::put_fixed_header(std::uint8_t table_id)
{
    put8(0, table_id);
    put8(1, 0xB0, 0xF0);
    put8(5, 0xC0, 0xC0);
    set_current();
    set_section_number(0);
    set_last_section_number(0);
}

void pat_writer::set_program_number(std::uint16_t number)
{
    // Makes set_crc store at offset 12 instead of 8, so the CRC has to be set after the program.
    m_has_program = true;
    put16(pat_header_size, number);
}

void pat_writer::set_program_map_pid(std::uint16_t pid)
{
    m_has_program = true;
    put16(pat_header_size + 2, 0xE000u | pid);
}

void pmt_writer::set_fixed_fields()
{
    put_fixed_header(pmt_table_id);
    put8(8, 0xE0, 0xE0);
    put8(10, 0xF0, 0xF0);
}

void descriptor_writer::set_payload(byte_view bytes)
{
    constexpr std::size_t max_payload = 255;
    put_bytes(descriptor_header_size, bytes.first(std::min(bytes.size(), max_payload)));
}

}  // namespace vemo
