/// The muxer's PAT, which is always one packet. Owned by the muxer and used on its thread.
#pragma once

#include "ts/mux/muxy_table_es.h"

namespace vemo {

class muxy_pat_es : public muxy_table_es {
public:
    muxy_pat_es() : muxy_table_es("pat") {}

    void generate(std::uint16_t pmt_pid, std::uint16_t program_number);
    void set_packet(const ts_packet& packet) { m_packet = packet; }
    bool present() const { return m_packet.has_value(); }

    /// The packet to send next. The table must be present.
    const ts_packet& get_pat();

private:
    std::optional<ts_packet> m_packet;
};

}  // namespace vemo
