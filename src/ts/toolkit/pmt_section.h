/// Reads a program map table, and builds a customised one from it: streams left out, moved to other PIDs,
/// tagged with a language or added, and another PCR PID or program number.
///
/// An object belongs to one source and is used on the thread that delivers that source's packets.
#pragma once

#include "ts/toolkit/psi_section.h"

#include <set>
#include <string>

namespace vemo {

/// One entry of the elementary-stream loop.
struct pmt_es_entry {
    std::uint8_t stream_type = 0;
    std::uint16_t elementary_pid = 0;
    std::vector<std::uint8_t> descriptors;
};

/// What becomes of one elementary stream in a customised PMT.
struct pmt_es_target {
    std::uint16_t pid = 0;
    /// Empty, or the ISO 639 code that replaces the stream's own. A fourth character is the audio_type.
    std::string language = {};
};

/// What is absent stays as it was received.
struct pmt_overrides {
    std::optional<std::uint16_t> output_pid = {};
    std::optional<std::uint16_t> pcr_pid = {};
    std::optional<std::uint16_t> program_number = {};
};

enum class pmt_rebuild_result { ok = 0, no_section = 1, too_long = 2, too_many_packets = 3 };

class pmt_section final : public psi_section {
public:
    /// Targets by source PID. Only the streams named here are carried over.
    using pid_map = std::map<std::uint16_t, pmt_es_target>;

    const std::map<std::uint16_t, pmt_es_entry>& elementary_streams() const { return m_streams; }
    /// These two come from the section in hand, and are 0 without one.
    std::uint16_t get_pcr_pid() const;
    std::uint16_t get_program_number() const;

    /// Adds a stream without descriptors to every later rebuild. Refuses PID 0, the null PID and PIDs in use.
    bool add_es(std::uint16_t pid, std::uint8_t stream_type);
    /// Rebuilds the section in hand, one version up. A section that arrives later needs another call.
    pmt_rebuild_result set_pid_map(pid_map map, const pmt_overrides& overrides = {});
    /// Rebuilds with the given streams on the PIDs they have.
    pmt_rebuild_result rebuild_for_pids(const std::set<std::uint16_t>& pids,
                                        const pmt_overrides& overrides = {});

    /// The rebuilt packets while a PID map is set, else the received ones.
    std::span<const ts_packet> get_packets() const override;
    /// Also forgets the PID map and the added streams.
    void reset() override;

private:
    std::size_t header_length() const override { return pmt_header_size; }
    std::optional<psi_result> refuse_table_id(std::uint8_t table_id) const override;
    bool parse(byte_view section) override;
    void clear_table() override { m_streams.clear(); }

    pmt_rebuild_result create_custom_packets(const pmt_overrides& overrides);
    void append_entry(std::uint8_t stream_type, std::uint16_t pid, byte_view descriptors);

    std::map<std::uint16_t, pmt_es_entry> m_streams;
    pid_map m_pid_map;
    std::map<std::uint16_t, std::uint8_t> m_extra_streams;  ///< Stream types by PID.
};

}  // namespace vemo
