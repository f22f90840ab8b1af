/// The muxer's PMT. A section of several packets goes out one packet each time the table is due.
/// Owned by the muxer and used on its thread.
#pragma once

#include "ts/mux/muxy_source_info.h"
#include "ts/mux/muxy_table_es.h"

#include <vector>

namespace vemo {

class muxy_pmt_es : public muxy_table_es {
public:
    /// Eleven packets.
    static constexpr std::size_t max_section_size = 11 * ts_max_payload_size - 1;

    struct program {
        std::uint16_t number = 0;
        std::uint16_t pcr_pid = 0;
        std::vector<const muxy_source_info*> sources;
    };

    muxy_pmt_es() : muxy_table_es("pmt") {}

    /// These two answer false, and keep the table as it was, when the section is too long.
    bool generate(const program& content, std::uint16_t pid);
    bool set_section(byte_view section, std::uint16_t pid);
    /// Changes the PCR_PID in the packets. False when the section is too short to have one.
    bool fix_pcr_pid_in_section(std::uint16_t pcr_pid);

    bool present() const { return !m_packets.empty(); }
    std::uint16_t pid() const { return m_pid; }

    /// The packet to send next. The table must be present.
    const ts_packet& get_pmt();

private:
    void cut(byte_view section);

    std::uint16_t m_pid = 0;
    std::vector<std::uint8_t> m_section;
    std::vector<ts_packet> m_packets;
    std::size_t m_next_packet = 0;
};

}  // namespace vemo
