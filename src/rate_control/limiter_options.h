#pragma once

#include <cstdint>
#include <string>

#include "core/common/runtime/asio.h"

namespace vemo {

/// How a limiter is set up. Bitrates are in bits/s, packet rates in packets/s.
struct limiter_options {
    std::string id;  ///< Ends every log line and keys the policy cache.
    std::uint32_t max_packet_rate = 0;
    boost::asio::ip::address destination{};  ///< Keys the limit cache.
    std::uint64_t initial_bitrate = 0;
    std::uint32_t sensitivity = 10;  ///< Higher values tolerate more jitter and step down further.
    bool use_cache = false;          ///< An upload starts where the last one to this destination ended.
    bool live = false;               ///< A live stream is limited in bits, an upload in packets.
    std::uint64_t min_bitrate = 0;
    std::uint64_t max_bitrate = 0;
    int overhead = 0;             ///< The FEC overhead to start from, in percent.
    bool encoder_driven = false;  ///< The encoder follows the limit, so the budget can be enforced.
    bool loss_tolerant = false;   ///< Adaptive FEC absorbs loss: it weighs less and up steps come sooner.
    bool irregular = false;       ///< The source sends unevenly, so a low send rate says nothing.
    bool low_rate = false;        ///< Finer steps and a lower floor, for slow links.
    std::uint32_t min_update_interval_ms = 0;  ///< Reports that follow a decision sooner are skipped.
    std::uint32_t up_step = 2;                 ///< Base size of an up step, in percent.
    bool external_congestion = false;          ///< The owner supplies the congestion with each report.
    bool light_jitter = false;                 ///< Jitter weighs half in the delay, and its trend not at all.
    std::uint64_t current_max_bitrate = 0;     ///< A cap already imposed by the receiver; 0 for none.
};

}  // namespace vemo
