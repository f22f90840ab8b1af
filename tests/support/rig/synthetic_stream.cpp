/*
 * Takes seeded bytes and overwrites the first four of each packet with a header, leaving the rest
 * as payload.
 */
#include "support/rig/synthetic_stream.h"

#include "support/rig/crypto.h"

#include <algorithm>

namespace vemo::rig {

bytes synthetic_stream(std::size_t units, std::uint32_t seed)
{
    bytes stream = seeded_bytes(units * unit_size, seed);
    for (std::size_t number = 0; number * ts_packet_size < stream.size(); ++number) {
        const std::span packet(&stream[number * ts_packet_size], ts_packet_size);
        packet[0] = 0x47;
        packet[1] = 0x01;
        packet[2] = 0x00;
        // The low four bits wrap after 15, so packet 17 gets 0x11.
        packet[3] = 0x10 | number % 16;
        if (number % 3 == 0) std::ranges::fill(packet.last(ts_packet_size / 2), 0xff);
    }
    return stream;
}

}  // namespace vemo::rig
