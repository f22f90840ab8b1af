#pragma once

// The plain values that pass between a sink and its owner.

#include "core/common/protocol/receiver_report.h"
#include "core/common/protocol/send_statistics.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vemo {

enum class sink_state {
    idle = 0,  ///< Not started, stopped or failed.
    connecting = 1,
    start_failed = 2,  ///< A bonded link could not start, and waits before it says so.
    connected = 3,
    failing = 4,
};

/// What the owner says about a packet that it hands to a sink.
struct packet_info {
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;    ///< 31 bits of 90 kHz ticks.
    std::uint64_t source_ssrc = 0;  ///< A sink takes the packets of one source only.
};

/// The timing that the owner asks for. The server's connect reply may replace the first four values.
struct session_timing {
    std::int32_t rtt_hint = -1;    ///< In ms; -1 derives it from the latency.
    std::int32_t max_latency = 0;  ///< In ms.
    std::int32_t value_e = -1;     ///< Carried for the server.
    std::int32_t value_f = -1;     ///< Carried for the server.
    bool light_jitter = false;     ///< For the limiter.
};

/// The sender's side of the statistics, as of the last receiver report.
struct sink_statistics {
    send_stats sent{};
    arq_stats arq{};
    fec_stats fec{};
};

struct limiter_info {
    bool congested = false;
    std::uint64_t bitrate_limit = 0;  ///< In bits/s.
};

struct host_port {
    std::string host{};
    std::uint16_t port = 0;
};

struct remote_endpoint_info {
    std::string address{};
    std::uint16_t port = 0;
    std::uint16_t alt_port = 0;
};

/// A total of payload bytes that several sinks may feed.
using byte_counter = std::atomic<std::int64_t>;

/// A sink feeds one of the two, by the address of its peer. They are not owned and may be null.
struct byte_counters {
    byte_counter* public_peers = nullptr;
    byte_counter* local_peers = nullptr;
};

/// Where the server is to take the stream from instead. The sink then sends only resends.
struct multicast_target {
    std::string address{};
    std::uint16_t port = 0;
    std::string second_text{};        ///< Carried for the server.
    bool already_configured = false;  ///< The server knows; no message is sent.
    bool pinned = false;              ///< The server may not turn multicast off.
    byte_counter* counter = nullptr;  ///< Is fed while multicast is on.
};

enum class multicast_mode { off = 0, receiving = 1, configured = 2 };

}  // namespace vemo
