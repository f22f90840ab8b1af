#pragma once

#include <cstdint>

namespace vemo {

/// What a source has taken in. Counts run from its start or the last reset; rates cover the last interval.
struct source_stats {
    struct input_stats {
        std::uint64_t packets = 0;
        std::uint64_t bytes = 0;
        std::uint64_t packet_rate = 0;  ///< Per second.
        std::uint64_t bitrate = 0;      ///< Bits per second.
        /// Payload bytes by the kind of address that they came from.
        std::uint64_t local_sender_bytes = 0;
        std::uint64_t remote_sender_bytes = 0;
        /// Buffers that were not passed on because the input was above its configured rate.
        std::uint64_t dropped_flushes = 0;
    };

    struct network_stats {
        std::uint64_t lost = 0;       ///< Packets that did not arrive, repaired or not.
        std::uint32_t loss_rate = 0;  ///< In 1/100000 of the packets expected.
        std::int32_t jitter_ms = 0;
        std::uint64_t stream_starts = 0;  ///< One more than the restarts of the input.
    };

    struct fec_stats {
        std::uint64_t packets = 0;
        std::uint64_t bytes = 0;
        std::uint64_t packet_rate = 0;
        std::uint64_t bitrate = 0;
        std::uint64_t recovered = 0;
        std::uint64_t unrecovered = 0;  ///< Packets that are missing from the output.
    };

    input_stats input{};
    network_stats network{};
    fec_stats fec{};
};

}  // namespace vemo
