/// Reads the program association table: which PID carries the PMT of which program.
/// An object belongs to one source and is used on the thread that delivers that source's packets.
#pragma once

#include "ts/toolkit/psi_section.h"

namespace vemo {

class pat_section final : public psi_section {
public:
    /// PIDs by program number. Program 0, which names the network PID, is listed like any other.
    const std::map<std::uint16_t, std::uint16_t>& programs() const { return m_programs; }
    std::optional<std::uint16_t> transport_stream_id() const { return m_transport_stream_id; }

private:
    std::size_t header_length() const override { return pat_header_size; }
    std::optional<psi_result> refuse_table_id(std::uint8_t table_id) const override;
    bool is_other_table(byte_view section) const override;
    bool parse(byte_view section) override;
    void clear_table() override;

    std::optional<std::uint16_t> m_transport_stream_id;
    std::map<std::uint16_t, std::uint16_t> m_programs;
};

}  // namespace vemo
