#include "ts/mux/muxy_pat_es.h"

#include "core/common/runtime/logger.h"
#include "ts/mux/section_packets.h"
#include "ts/toolkit/crc32.h"
#include "ts/toolkit/psi_writers.h"

namespace vemo {

void muxy_pat_es::generate(std::uint16_t pmt_pid, std::uint16_t program_number)
{
    constexpr std::uint16_t transport_stream_id = 1;
    std::array<std::uint8_t, pat_header_size + pat_program_size + psi_crc_size> section{};

    pat_writer writer(section.data());
    writer.set_fixed_fields();
    writer.set_section_length(section.size() - psi_prefix_size);
    writer.set_transport_stream_id(transport_stream_id);
    writer.set_program_number(program_number);
    writer.set_program_map_pid(pmt_pid);
    writer.set_crc(crc32_mpeg2(byte_view(section).first(section.size() - psi_crc_size)));
    m_packet = section_packets(section, ts_pat_pid).front();
}

const ts_packet& muxy_pat_es::get_pat()
{
    VEMO_LOG(debug, muxer) << "muxy_pat_es::get_pat(). id=" << m_id;
    return stamp(*m_packet);
}

}  // namespace vemo
