#pragma once

// The sender's own statistics. A sink gathers them from its send filter and its limiter, shows them to the
// host and returns them to the receiver in each keep-alive reply.

#include <cstdint>

namespace vemo {

struct send_stats {
    // Counted by the send filter.
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failed_sends = 0;

    // Packets that the limiter refused, counted by the sink.
    std::uint64_t data_refused = 0;
    std::uint64_t resends_refused = 0;
    std::uint64_t fec_refused = 0;

    std::uint32_t bitrate = 0;            ///< Bits per second.
    std::uint32_t packet_rate = 0;        ///< Packets per second.
    std::uint32_t packet_rate_limit = 0;  ///< The limiter's, in packets per second; 0 without one.
    std::uint32_t rtt_ms = 0;
    std::uint64_t snapshots = 0;  ///< How often the send filter has measured its rates. Not sent.
};

/// The retransmission store's counters.
struct arq_stats {
    std::uint64_t resent = 0;
    std::uint64_t not_stored = 0;  ///< Requests for packets that the store did not hold.
    std::uint64_t ignored = 0;     ///< Requests that came too soon or too often.
    std::uint32_t congestion = 0;  ///< In percent, as the store was last told.
};

/// The FEC transmitter's counters.
struct fec_stats {
    std::uint64_t packets = 0;
    std::uint32_t bitrate = 0;      ///< Bits per second.
    std::uint32_t packet_rate = 0;  ///< Packets per second.
};

/// The limiter's judgement of the path and the three terms behind it, each from 0 to 100.
struct congestion_report {
    std::uint8_t congestion = 0;
    std::uint8_t jitter_term = 0;
    std::uint8_t rtt_term = 0;
    std::uint8_t loss_term = 0;

    bool operator==(const congestion_report&) const = default;
};

}  // namespace vemo
