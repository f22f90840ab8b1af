/*
 * Collects the elementary streams of a PMT by PID and writes a changed section from them. The base
 * class calls parse() for each new section, which fills m_streams. set_pid_map() then copies the
 * received header into m_built, appends the chosen and added streams, and has the base class add
 * length and CRC and cut the result into m_output. The map and the added streams outlast a
 * section, but the rebuilt packets do not.
 */
#include "ts/toolkit/pmt_section.h"

#include "core/common/runtime/logger.h"

#include <algorithm>

namespace vemo {
namespace {

constexpr std::size_t program_number_offset = 3;
constexpr std::size_t pcr_pid_offset = 8;
constexpr std::size_t program_info_length_offset = 10;

constexpr std::uint8_t language_tag = 0x0A;
constexpr std::uint8_t language_length = 4;
constexpr std::size_t entry_size_limit = 1024;

std::size_t stream_loop_offset(byte_view section)
{
    return pmt_header_size + psi_field(section, program_info_length_offset, psi_length_mask);
}

std::vector<std::uint8_t> without_language(byte_view descriptors)
{
    std::vector<std::uint8_t> kept;
    while (descriptors.size() >= descriptor_header_size) {
        const std::uint8_t tag = descriptors[0];
        const std::size_t size = descriptor_header_size + descriptors[1];
        // A descriptor that claims more bytes than remain ends the walk, and the rest is dropped.
        if (size > descriptors.size()) break;
        const byte_view descriptor = descriptors.first(size);
        descriptors = descriptors.subspan(size);

        if (tag == language_tag) continue;
        // One that does not fit is left out, but a smaller one after it may still be kept.
        if (pmt_es_header_size + kept.size() + size < entry_size_limit) {
            kept.insert(kept.end(), descriptor.begin(), descriptor.end());
        } else {
            VEMO_LOG(warning, muxer)
                << "pmt_section::create_custom_packets - failed to copy descriptor with tag " << int{tag}
                << " skipping to next one";
        }
    }
    return kept;
}

std::vector<std::uint8_t> with_language(byte_view descriptors, std::string language)
{
    std::vector<std::uint8_t> result = without_language(descriptors);
    // The received language descriptor is already gone here, so without room the stream ends up
    // with none.
    if (pmt_es_header_size + result.size() + descriptor_header_size + language_length > entry_size_limit) {
        VEMO_LOG(warning, muxer)
            << "pmt_section::create_custom_packets - failed to inject language descriptor. no space in pmt";
        return result;
    }
    // Brings the text to exactly four bytes: "eng" gets a zero as its audio_type, and anything
    // past the fourth character is cut.
    language.resize(language_length, '\0');
    result.push_back(language_tag);
    result.push_back(language_length);
    result.insert(result.end(), language.begin(), language.end());
    return result;
}

}  // namespace

std::optional<psi_result> pmt_section::refuse_table_id(std::uint8_t table_id) const
{
    if (table_id == pmt_table_id) return std::nullopt;
    // Higher ids give error, which asks the owner to reset and offer the packet again; lower ones
    // are merely refused.
    return table_id < pmt_table_id ? psi_result::wrong_table : psi_result::error;
}

bool pmt_section::parse(byte_view section)
{
    const std::size_t start = stream_loop_offset(section);
    const std::size_t end = section.size() - psi_crc_size;
    // This also assures create_custom_packets() that the header and program info lie within a
    // parsed section.
    if (start > end) return false;

    byte_view loop = section.subspan(start, end - start);
    while (loop.size() >= pmt_es_header_size) {
        const std::size_t info_length = psi_field(loop, 3, psi_length_mask);
        // On failure the base class drops the whole table, so streams added before this point do
        // not linger.
        if (pmt_es_header_size + info_length > loop.size()) return false;

        const std::uint16_t pid = psi_field(loop, 1, psi_pid_mask);
        const byte_view descriptors = loop.subspan(pmt_es_header_size, info_length);
        // When a PID is listed twice, in one section or across several, the first entry stays.
        m_streams.try_emplace(pid, pmt_es_entry{loop[0], pid, {descriptors.begin(), descriptors.end()}});
        loop = loop.subspan(pmt_es_header_size + info_length);
    }
    return loop.empty();
}

std::uint16_t pmt_section::get_pcr_pid() const
{
    // The section may still be arriving, so the check covers just the two bytes that are read.
    if (section().size() < pcr_pid_offset + 2) return 0;
    return psi_field(section(), pcr_pid_offset, psi_pid_mask);
}

std::uint16_t pmt_section::get_program_number() const
{
    if (section().size() < program_number_offset + 2) return 0;
    return psi_field(section(), program_number_offset);
}

std::span<const ts_packet> pmt_section::get_packets() const
{
    // An empty map counts as no map. With a map set, the first packet after a complete section
    // empties m_output, and nothing is returned until set_pid_map() runs again.
    if (m_pid_map.empty()) return received_packets();
    return {m_output.data(), m_output.size()};
}

void pmt_section::reset()
{
    psi_section::reset();
    m_pid_map.clear();
    m_extra_streams.clear();
}

bool pmt_section::add_es(std::uint16_t pid, std::uint8_t stream_type)
{
    if (pid == ts_pat_pid || pid >= ts_null_pid || m_streams.contains(pid)) return false;
    // A PID that was added before keeps its first stream type.
    m_extra_streams.try_emplace(pid, stream_type);
    return true;
}

pmt_rebuild_result pmt_section::set_pid_map(pid_map map, const pmt_overrides& overrides)
{
    m_pid_map = std::move(map);
    // Cleared first, so that packets built for the previous map are not returned when no section
    // is in hand.
    m_output.clear();
    return is_parsed() ? create_custom_packets(overrides) : pmt_rebuild_result::no_section;
}

pmt_rebuild_result pmt_section::rebuild_for_pids(const std::set<std::uint16_t>& pids,
                                                 const pmt_overrides& overrides)
{
    pid_map map;
    for (const std::uint16_t pid : pids) map[pid].pid = pid;
    return set_pid_map(std::move(map), overrides);
}

pmt_rebuild_result pmt_section::create_custom_packets(const pmt_overrides& overrides)
{
    const byte_view header_and_program_info = section().first(stream_loop_offset(section()));
    m_built.assign(header_and_program_info.begin(), header_and_program_info.end());

    // The writer points into m_built, which append_entry() may reallocate, so the header is
    // finished before any stream is added.
    pmt_writer header(m_built.data());
    if (overrides.program_number) header.set_program_number(*overrides.program_number);
    if (overrides.pcr_pid) header.set_pcr_pid(*overrides.pcr_pid);
    // Counted from the received version, so several rebuilds of one section carry the same number.
    header.set_version(psi_version(section()) + 1u);
    header.set_current();

    // Entries come out in order of source PID, not in the received order, and mapped PIDs the
    // table lacks are skipped.
    for (const auto& [source_pid, target] : m_pid_map) {
        const auto found = m_streams.find(source_pid);
        if (found == m_streams.end()) continue;
        const pmt_es_entry& stream = found->second;
        if (target.language.empty())
            append_entry(stream.stream_type, target.pid, stream.descriptors);
        else
            append_entry(stream.stream_type, target.pid, with_language(stream.descriptors, target.language));
    }
    for (const auto& [pid, stream_type] : m_extra_streams) append_entry(stream_type, pid, {});

    if (!finalize()) return pmt_rebuild_result::too_long;
    // A parsed section is complete, so there is a first received packet to take the PID from.
    const std::uint16_t pid = overrides.output_pid.value_or(ts_get_pid(received_packets().front().data()));
    return packetize(pid) ? pmt_rebuild_result::ok : pmt_rebuild_result::too_many_packets;
}

void pmt_section::append_entry(std::uint8_t stream_type, std::uint16_t pid, byte_view descriptors)
{
    const std::size_t start = m_built.size();
    m_built.resize(start + pmt_es_header_size + descriptors.size());

    // The address is taken after the resize, which may have moved the buffer.
    pmt_es_writer entry(&m_built[start]);
    entry.set_stream_type(stream_type);
    entry.set_elementary_pid(pid);
    entry.set_es_info_length(descriptors.size());
    entry.set_descriptors(descriptors);
}

}  // namespace vemo
