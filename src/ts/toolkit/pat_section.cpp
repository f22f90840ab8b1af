/*
 * Supplies the steps psi_section calls to recognise a PAT section and merge its entries into the
 * program map.
 */
#include "ts/toolkit/pat_section.h"

namespace vemo {
namespace {

constexpr std::size_t transport_stream_id_offset = 3;

}  // namespace

std::optional<psi_result> pat_section::refuse_table_id(std::uint8_t table_id) const
{
    if (table_id == pat_table_id) return std::nullopt;
    return psi_result::wrong_table;
}

// Called only after a section has been recorded, so an earlier id is there to compare.
bool pat_section::is_other_table(byte_view section) const
{
    return m_transport_stream_id != psi_field(section, transport_stream_id_offset);
}

bool pat_section::parse(byte_view section)
{
    m_transport_stream_id = psi_field(section, transport_stream_id_offset);
    const std::size_t end = section.size() - psi_crc_size;
    // Stops before the CRC; a tail shorter than an entry is ignored.
    for (std::size_t at = pat_header_size; at + pat_program_size <= end; at += pat_program_size)
        m_programs[psi_field(section, at)] = psi_field(section, at + 2, psi_pid_mask);
    return true;
}

void pat_section::clear_table()
{
    m_programs.clear();
    m_transport_stream_id.reset();
}

}  // namespace vemo
