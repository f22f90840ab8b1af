#pragma once

// The receiver's keep-alives, which carry its report, and the sender's answer.

#include "core/common/protocol/message_header.h"
#include "core/common/protocol/receiver_report.h"
#include "core/common/protocol/send_statistics.h"

#include <map>
#include <string>

namespace vemo {

/// Transport-stream packets by PID.
using pid_counts = std::map<std::uint16_t, std::uint32_t>;

/// V2_KEEP_ALIVE_2 and V2_P2P_KEEP_ALIVE.
struct keep_alive_2_msg {
    nelt_msg_header header{.id = V2_KEEP_ALIVE_2};
    receiver_report report{};
    std::uint8_t flow_id = 0;      ///< The newest flow id that the receiver has seen; 255 for none.
    std::uint32_t time = 0;        ///< The sender's media timestamp, echoed to measure the round trip.
    std::uint32_t last_good = 0;   ///< The sequence number up to which an upload has arrived.
    std::int32_t pid_bucket = -1;  ///< The time bucket that `pids` counts.
    pid_counts pids{};

    static keep_alive_2_msg decode(byte_view message);
};

/// V2_ALT_KEEP_ALIVE: the report about one bonded link, arriving on another.
struct alt_keep_alive_msg {
    nelt_msg_header header{.id = V2_ALT_KEEP_ALIVE};
    keep_alive_2_msg keep_alive{};  ///< With a header of its own, and without PID counts.
    std::string link_name{};

    static alt_keep_alive_msg decode(byte_view message);
};

struct keep_alive_2_reply {
    message_id id = V2_KEEP_ALIVE_2;
    send_stats sent{};
    arq_stats arq{};
    fec_stats fec{};

    /// Whether the fields below are sent: set it from `has_extended_records` of the keep-alive's build.
    bool with_extension = false;
    congestion_report congestion{};
    std::int32_t pid_bucket = -1;
    pid_counts pids{};  ///< The 255 lowest PIDs are sent.

    bool encode(byte_writer& out) const;
};

}  // namespace vemo
