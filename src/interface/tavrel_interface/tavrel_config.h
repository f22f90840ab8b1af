#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/protocol/rtmp_info.h"
#include "interface/tavrel_interface/local_nic.h"
#include "vemo.h"

namespace vemo {

/// The bits of a full media payload: seven transport-stream packets.
constexpr std::int64_t bits_per_payload = 1316 * 8;

/// A stream's configuration once it has been checked: a value that refers to none of the host's memory.
/// Members without a comment are those of vemo_stream_config.
struct tavrel_config {
    struct server {
        std::string host;
        std::uint16_t port = 0;
    };

    enum class rate_control { none, encoder, adaptive_fec };

    std::string user;
    std::string session;
    std::vector<server> servers;
    std::string stream_id;
    std::int32_t protocol = VEMO_PROTOCOL_UDP;
    std::optional<rtmp_info> rtmp;

    /// "aes128", "aes192", "aes256" or "chacha20"; empty for no payload encryption.
    std::string cipher_name;
    std::string key_hex;
    bool disable_cert_verification = false;
    bool dtls_only = false;
    std::string dtls_text;

    std::int32_t max_bitrate = 0;
    std::int32_t max_latency = 0;
    std::int32_t timeout = 0;
    bool auto_reconnect = false;
    bool compressed = false;
    bool rtp = false;
    bool stop_on_drop = false;
    bool pusher_option = false;

    std::int32_t smoothing_latency = 0;
    /// Above 0, the queue limit of the leaky bucket.
    std::int32_t delay_packets = 0;
    bool enforce_bitrate = false;
    rate_control limited = rate_control::none;
    std::optional<vemo_encoder_control> encoder_control;

    std::int32_t fec_overhead = 0;
    std::int32_t fec_block_ms = 0;
    bool padding = false;

    /// Forced by the host, or more than one distinct interface.
    bool bonding = false;
    bool bonding_option = false;
    local_nic_set local_nics;

    bool multiplexed = false;
    /// The most streams of a multiplexed connection; 0 for no limit.
    std::int32_t multiplexed_value = 0;

    vemo_read_callback external_read = nullptr;
    void* external_read_param = nullptr;
    vemo_send_callback external_send = nullptr;
    void* external_send_param = nullptr;
    vemo_release_callback custom_memory = nullptr;
    void* custom_memory_param = nullptr;

    bool over_tcp() const { return protocol == VEMO_PROTOCOL_TCP || protocol == VEMO_PROTOCOL_TLS; }
    bool host_io() const { return external_read && external_send; }
};

/// What the host gave to an open function.
struct stream_request {
    const vemo_stream_config& config;
    const vemo_encoder_control* encoder = nullptr;
    const vemo_rtmp_config* rtmp = nullptr;
    /// A bonded stream that names no interface uses all of the machine's.
    bool discover_nics = false;
    /// Set for a multiplexed connection.
    std::optional<std::int32_t> max_streams;
};

/// Checks and copies the host's records. Nothing, with an error line, when they are refused.
std::optional<tavrel_config> make_tavrel_config(const stream_request& request);

rtmp_info make_rtmp_info(const vemo_rtmp_config& rtmp);

}  // namespace vemo
