#pragma once

// What the receiver reports about a stream, about once a second. The 64-bit counters run from the start of
// the session. Numbered fields are passed on to the host and mean nothing to this library.

#include "core/common/protocol/record.h"

namespace vemo {

/// Block 1: what arrived from the network.
struct receiver_stats_block {
    std::uint64_t recv = 0;  ///< Packets of every kind: media, resent and FEC.
    std::uint64_t counter_2 = 0;
    std::uint64_t counter_3 = 0;
    std::uint64_t dropped = 0;  ///< Packets that the network lost, repaired later or not.
    std::uint64_t duplicates = 0;
    std::uint64_t counter_6 = 0;
    std::uint32_t bitrate = 0;  ///< Bits per second.
    std::uint32_t value_8 = 0;
    std::uint32_t packet_rate = 0;  ///< Packets per second.
    std::uint32_t jitter = 0;       ///< In ms.
    std::uint32_t value_11 = 0;
    std::uint32_t value_12 = 0;        ///< The latency at the receiver, in ms; it bounds adaptive FEC.
    std::uint32_t average_jitter = 0;  ///< In ms.
    std::int16_t jitter_ratio = 0;
    std::uint64_t receive_time = 0;  ///< The receiver's clock, in 90 kHz ticks.

    static receiver_stats_block decode(byte_view block);
};

/// Block 2: repair by retransmission.
struct receiver_stats_block_2 {
    std::uint64_t arq_packets = 0;  ///< Resent packets received.
    std::uint32_t arq_bitrate = 0;
    std::uint32_t arq_packet_rate = 0;
    std::uint64_t arq_recovered = 0;
    std::uint64_t lost = 0;  ///< Packets that stayed missing.
    std::uint64_t almost_dropped = 0;
    std::uint64_t counter_7 = 0;
    std::uint64_t requests = 0;  ///< Retransmissions asked for.
    std::uint64_t counter_9 = 0;
    std::uint32_t value_10 = 0;
    std::uint64_t counter_11 = 0;  ///< The drop deficit is measured against it.

    static receiver_stats_block_2 decode(byte_view block);
};

/// Block 3: repair by forward error correction.
struct receiver_stats_block_3 {
    std::uint64_t fec_packets = 0;  ///< FEC packets received.
    std::uint32_t fec_bitrate = 0;
    std::uint32_t fec_packet_rate = 0;
    std::uint64_t fec_recovered = 0;

    static receiver_stats_block_3 decode(byte_view block);
};

struct receiver_report {
    receiver_stats_block network{};
    receiver_stats_block_2 arq{};
    receiver_stats_block_3 fec{};
};

/// The last report as a sink keeps it for the host, with the figures that the sink derives from it.
struct receiver_statistics : receiver_report {
    std::uint32_t rtt_ms = 0;
    std::uint32_t loss_times_1000 = 0;  ///< In thousandths of a percent.
    std::uint64_t drop_deficit = 0;
    std::uint64_t report_count = 0;
};

}  // namespace vemo
