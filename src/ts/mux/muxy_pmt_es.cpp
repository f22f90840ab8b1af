#include "ts/mux/muxy_pmt_es.h"

#include "core/common/runtime/logger.h"
#include "ts/mux/section_packets.h"
#include "ts/toolkit/crc32.h"
#include "ts/toolkit/psi_writers.h"

#include <algorithm>

namespace vemo {
namespace {

constexpr std::uint8_t scte35_registration[] = {0x05, 4, 'C', 'U', 'E', 'I'};

void write_crc(byte_span section)
{
    const std::size_t offset = section.size() - psi_crc_size;
    pmt_writer(section.data()).set_crc(offset, crc32_mpeg2(section.first(offset)));
}

/// Names the source at `position` by its kind and its place among the sources of that kind.
std::string describe(const std::vector<const muxy_source_info*>& sources, std::size_t position)
{
    const auto group_of = [](const muxy_source_info* source) -> std::string {
        if (source->kind() == es_kind::video) return "video";
        return source->kind() == es_kind::audio ? "audio" : "private";
    };
    const std::string group = group_of(sources[position]);
    if (group == "video") return group;
    return group + " #" +
           std::to_string(std::ranges::count(std::span(sources).first(position), group, group_of));
}

}  // namespace

bool muxy_pmt_es::generate(const program& content, std::uint16_t pid)
{
    std::array<std::uint8_t, psi_prefix_size + psi_max_section_length> section{};
    std::size_t size = pmt_header_size;
    for (const muxy_source_info* source : content.sources) {
        if (source->kind() != es_kind::scte35) continue;
        std::ranges::copy(scte35_registration, &section[size]);
        size += sizeof scte35_registration;
    }

    pmt_writer header(section.data());
    header.set_fixed_fields();
    header.set_program_number(content.number);
    header.set_pcr_pid(content.pcr_pid);
    header.set_program_info_length(size - pmt_header_size);

    for (std::size_t i = 0; i < content.sources.size(); ++i) {
        const muxy_source_info& source = *content.sources[i];
        const std::size_t entry_size = pmt_es_header_size + source.descriptors.size();
        if (size + entry_size + psi_crc_size > section.size()) {
            VEMO_LOG(error, muxer) << "muxy::generate_pmt - failed to generate PMT. section length exceeding "
                                   << psi_max_section_length << " bytes (" << describe(content.sources, i)
                                   << ")";
            return false;
        }
        pmt_es_writer entry(&section[size]);
        entry.set_stream_type(source.es_type);
        entry.set_elementary_pid(source.pid);
        entry.set_es_info_length(source.descriptors.size());
        entry.set_descriptors(source.descriptors);
        size += entry_size;
    }

    const byte_span finished = byte_span(section).first(size + psi_crc_size);
    header.set_section_length(finished.size() - psi_prefix_size);
    write_crc(finished);
    return set_section(finished, pid);
}

bool muxy_pmt_es::set_section(byte_view section, std::uint16_t pid)
{
    if (section.size() > max_section_size) {
        VEMO_LOG(error, muxer) << "muxy_pmt_es::set_section - section too long. size=" << section.size()
                               << " id=" << m_id;
        return false;
    }
    m_pid = pid;
    m_section.assign(section.begin(), section.end());
    cut(section);
    return true;
}

bool muxy_pmt_es::fix_pcr_pid_in_section(std::uint16_t pcr_pid)
{
    if (m_section.size() < pmt_header_size + psi_crc_size) {
        VEMO_LOG(error, muxer) << "muxy_pmt_es::fix_pcr_pid_in_section - can't fix pcr pid"
                               << (m_section.empty() ? " since it wasn't copied before."
                                                     : ": current pmt section too short.")
                               << " original pmt=" << static_cast<const void*>(m_section.data())
                               << " size=" << m_section.size() << " id=" << m_id;
        return false;
    }
    std::vector<std::uint8_t> changed = m_section;
    pmt_writer(changed.data()).set_pcr_pid(pcr_pid);
    write_crc(changed);
    cut(changed);
    return true;
}

const ts_packet& muxy_pmt_es::get_pmt()
{
    VEMO_LOG(debug, muxer) << "muxy_pmt_es::get_pmt(). id=" << m_id;
    ts_packet& packet = m_packets[m_next_packet];
    m_next_packet = (m_next_packet + 1) % m_packets.size();
    return stamp(packet);
}

void muxy_pmt_es::cut(byte_view section)
{
    m_packets = section_packets(section, m_pid);
    // The tail of a new section is of no use behind the head of an old one, and a shorter section would never
    // go out from a place past its end.
    m_next_packet = 0;
}

}  // namespace vemo
