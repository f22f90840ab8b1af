/*
 * Gathers packets until the announced section length is reached, then checks the section and
 * merges it into the table. add_packet() starts or continues a section, store() keeps the packet
 * and its bytes, and finish_section() runs the checks and calls the derived class. The section in
 * hand and the table have separate lives: a new section replaces the former, while the latter
 * grows until its version or content changes. For output, the derived class fills m_built, then
 * calls finalize() and packetize() in that order.
 */
#include "ts/toolkit/psi_section.h"

#include "ts/toolkit/crc32.h"

#include <algorithm>

namespace vemo {

psi_section::psi_section()
{
    m_assembled.reserve(max_packets * ts_packet_size);
    m_built.reserve(max_packets * ts_packet_size);
}

psi_result psi_section::add_packet(const std::uint8_t* packet)
{
    if (!packet) return psi_result::bad_packet;
    // A finished section stays readable until the next non-null packet, even if that one proves
    // bad.
    if (is_complete()) forget_section();
    if (ts_get_sync_byte(packet) != ts_sync_byte) return psi_result::bad_packet;
    return m_assembled.empty() ? start_section(packet) : continue_section(packet);
}

psi_result psi_section::start_section(const std::uint8_t* packet)
{
    if (!ts_get_pusi(packet)) return psi_result::ignored;

    const byte_view bytes = psi_skip_pointer_field(ts_get_payload(packet));
    if (bytes.size() < psi_prefix_size) return psi_result::bad_packet;
    const std::size_t length = psi_field(bytes, 1, psi_length_mask);
    if (length == 0 || length > psi_max_section_length) return psi_result::bad_packet;

    m_total = psi_prefix_size + length;
    // Bytes behind a section that ends in this packet are cut off here, so check_stuffing() sees
    // only the tails of later packets.
    return store(packet, bytes.first(std::min(bytes.size(), m_total)));
}

psi_result psi_section::continue_section(const std::uint8_t* packet)
{
    // The partial section is kept, so the object cannot start a new one until reset().
    if (m_received.size() == max_packets || ts_get_pusi(packet)) return psi_result::error;
    return store(packet, ts_get_payload(packet));
}

psi_result psi_section::store(const std::uint8_t* packet, byte_view section_bytes)
{
    std::copy_n(packet, ts_packet_size, m_received.emplace_back().begin());
    m_assembled.insert(m_assembled.end(), section_bytes.begin(), section_bytes.end());
    return is_complete() ? finish_section() : psi_result::need_more;
}

psi_result psi_section::finish_section()
{
    if (!check_stuffing()) return psi_result::error;
    // The sum includes the section's own CRC, hence 0. Checking it before the table id keeps a
    // damaged id from passing for another table.
    if (crc32_mpeg2(section()) != 0) return psi_result::bad_crc;
    if (const auto refusal = refuse_table_id(section()[0])) return *refusal;
    m_parsed = read_section();
    if (!m_parsed) return psi_result::error;
    return all_sections_received() ? psi_result::table_complete : psi_result::section_complete;
}

bool psi_section::check_stuffing() const
{
    return std::ranges::all_of(byte_view(m_assembled).subspan(m_total),
                               [](std::uint8_t byte) { return byte == ts_stuffing_byte; });
}

bool psi_section::read_section()
{
    const byte_view bytes = section();
    if (bytes.size() < header_length() + psi_crc_size) return false;

    const table_version version{.version = psi_version(bytes), .last_section_number = bytes[7]};
    if (m_version && (*m_version != version || is_other_table(bytes))) drop_table();

    const std::uint8_t number = bytes[6];
    const byte_view crc = bytes.last(psi_crc_size);
    const section_record record{.size = bytes.size(),
                                .crc = std::uint32_t{psi_field(crc, 0)} << 16 | psi_field(crc, 2)};
    if (const auto seen = m_sections.find(number); seen != m_sections.end()) {
        // A repetition leaves the table untouched. Other content under the same number and version
        // means the table was replaced, so it is rebuilt from this section on.
        if (seen->second == record) return true;
        drop_table();
    }

    // A section is recorded only once it is in the table, or its repetition would pass for a good one.
    if (!parse(bytes)) {
        // parse() may have added entries before it failed.
        drop_table();
        return false;
    }
    m_sections[number] = record;
    m_version = version;
    return true;
}

bool psi_section::all_sections_received() const
{
    // Distinct numbers, as many as expected and none above the last, leave no gap. With a last
    // number of 2, sections 0 and 2 fail on the count, and 0, 1 and 5 on the highest.
    return m_version && m_sections.size() == m_version->last_section_number + std::size_t{1} &&
           m_sections.rbegin()->first == m_version->last_section_number;
}

std::span<const ts_packet> psi_section::received_packets() const
{
    return {m_received.data(), is_complete() ? m_received.size() : 0};
}

byte_view psi_section::section() const
{
    return byte_view(m_assembled).first(std::min(m_assembled.size(), m_total));
}

void psi_section::reset()
{
    forget_section();
    drop_table();
}

void psi_section::clear_sections()
{
    // The table's entries stay, but a repeated section is parsed again.
    m_sections.clear();
    m_version.reset();
}

void psi_section::drop_table()
{
    clear_sections();
    clear_table();
}

void psi_section::forget_section()
{
    m_received.clear();
    m_assembled.clear();
    m_total = 0;
    m_parsed = false;
    m_built.clear();
    m_output.clear();
}

bool psi_section::finalize()
{
    // Counts what follows the length field, including the CRC still to come: 12 bytes so far give
    // 13, written as B0 0D. It must be in place before the CRC is taken over it.
    const std::size_t length = m_built.size() + psi_crc_size - psi_prefix_size;
    m_built[1] = static_cast<std::uint8_t>(0xB0 | (length >> 8 & 0x0F));
    m_built[2] = static_cast<std::uint8_t>(length);

    const std::uint32_t crc = crc32_mpeg2(m_built);
    for (const int shift : {24, 16, 8, 0}) m_built.push_back(static_cast<std::uint8_t>(crc >> shift));
    return length <= psi_max_section_length;
}

bool psi_section::packetize(std::uint16_t pid)
{
    m_output.clear();
    byte_view rest = m_built;
    while (!rest.empty() && m_output.size() < max_packets) {
        const bool first = m_output.empty();
        ts_packet& packet = m_output.emplace_back();
        ts_write_null_packet(packet.data());
        ts_set_pid(packet.data(), pid);
        ts_set_pusi(packet.data(), first);
        if (first) psi_pointer(packet.data()).set_pointer_field(0);

        // The pointer field takes one byte, so the first packet holds 183 section bytes and later
        // ones 184, at most 1103 in six. Room left over keeps what ts_write_null_packet() put
        // there.
        const auto room = std::span(packet).subspan(ts_header_size + (first ? 1 : 0));
        const std::size_t size = std::min(room.size(), rest.size());
        std::copy_n(rest.begin(), size, room.begin());
        rest = rest.subspan(size);
    }
    return rest.empty();
}

}  // namespace vemo
