#pragma once

// How a push session is made and started. Plain values.

#include "core/common/protocol/fec_settings.h"
#include "core/common/protocol/stream_info.h"
#include "sinks/base/network_sink.h"
#include "sinks/tcp/tcp_forward.h"

#include <functional>

namespace vemo {

class UDPNetwork;

/// Lets the session steer the host's encoder. Bitrates are in bits/s.
struct encoder_control {
    std::uint32_t max_bitrate = 0;
    std::uint32_t min_bitrate = 0;
    std::uint32_t update_interval_ms = 0;  ///< The least time between two decisions.
    std::uint32_t step_time = 0;           ///< The limiter's sensitivity.
    bool policy_learns = false;            ///< A rate policy, if one is loaded, goes on learning.

    /// Control is on when this is set. It is called under the sink mutex, from `start` and then on the worker
    /// thread, and must not call the sink. `force` asks for a key frame.
    std::function<void(std::uint32_t bitrate, bool force)> setter{};

    explicit operator bool() const { return setter != nullptr; }
};

struct push_options {
    network_sink::options sink{};
    fec_settings fec{};
    bool arq_enabled = true;
    bool padding = false;          ///< Fills the stream up to the encoder's bitrate with FEC packets.
    bool stop_on_drop = false;     ///< Asks the server for V2_STOP_ON_DROP.
    bool allow_high = false;       ///< Offers 20-bit sequence numbers.
    bool stamp_send_time = false;  ///< Media headers carry the time of sending.
    bool request_bit2 = false;     ///< Carried in the connect request. A stream on one interface sets it.
    bool use_hosts_cache = false;
    bool port_test_first = false;  ///< For a bonded link.
    bool autodtls = true;
    tcp_forward_settings tcp_forward{};
};

struct push_start_options {
    std::shared_ptr<UDPNetwork> network{};
    std::string server_host{};
    std::uint16_t server_port = 0;

    std::string local_nic{};             ///< The address to bind to, or empty.
    std::string local_name{};            ///< The device to bind to, or empty.
    std::uint16_t fixed_local_port = 0;  ///< 0 lets the session choose.

    session_timing timing{};
    stream_info stream{};
    std::uint64_t source_ssrc = 0;
    std::string announced_id{};  ///< The user that the server is told; empty for the sink's id.
    std::string alias{};         ///< The stream that the server is told; empty for the sink's.
    bool agree_key = false;      ///< The payload key is agreed in the connect exchange.

    bool multiplexed = false;
    std::int32_t max_streams = 0;  ///< Of a multiplexed session; 0 is no limit.

    // A value that is not positive keeps the default.
    std::chrono::milliseconds timeout{};          ///< For a silent server.
    std::chrono::milliseconds connect_timeout{};  ///< For the connect reply.

    encoder_control encoder{};
    /// The limiter's maximum in bits/s when there is no encoder control; 0 derives it from the packet rate.
    std::uint32_t max_bitrate = 0;

    bool request_bit0 = false;    ///< Carried in the connect request.
    bool bonding_option = false;  ///< Carried in the connect request.
    bool serialize_receive = false;
    bool silent = false;  ///< A failure within `start` is not reported to the listener.
};

}  // namespace vemo
