#include "ts/mux/section_packets.h"

#include <algorithm>

namespace vemo {

std::vector<ts_packet> section_packets(byte_view section, std::uint16_t pid)
{
    std::vector<ts_packet> packets;
    do {
        const bool first = packets.empty();
        std::uint8_t* packet = packets.emplace_back().data();
        ts_set_sync_byte(packet);
        ts_set_pusi(packet, first);
        ts_set_pid(packet, pid);
        ts_set_adaptation_field_control(packet, ts_afc_payload);

        // The first packet keeps a zero behind its header, as its pointer_field.
        const std::size_t start = ts_header_size + (first ? 1 : 0);
        const std::size_t count = std::min(section.size(), ts_packet_size - start);
        std::fill(std::copy_n(section.data(), count, packet + start), packet + ts_packet_size,
                  ts_stuffing_byte);
        section = section.subspan(count);
    } while (!section.empty());
    return packets;
}

}  // namespace vemo
