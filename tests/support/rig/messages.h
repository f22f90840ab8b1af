// Control messages as a server sees them: it decodes what a sender writes and encodes what a sender reads.
// A message here starts at its magic number; the packet around it is the control channel's business.
#pragma once

#include "support/rig/wire.h"

#include <optional>

namespace vemo::rig {

constexpr std::uint32_t message_magic = 0xbf4a111e;

namespace message_id {
constexpr std::uint32_t pause = 104;
constexpr std::uint32_t resume = 105;
constexpr std::uint32_t set_playrate = 119;
constexpr std::uint32_t report = 200;
constexpr std::uint32_t connect = 202;
constexpr std::uint32_t p2p_target = 203;
constexpr std::uint32_t disconnect = 206;
constexpr std::uint32_t stop_on_drop = 208;
constexpr std::uint32_t key_exchange = 212;
constexpr std::uint32_t connect_master = 217;
constexpr std::uint32_t connect_slave = 218;
constexpr std::uint32_t p2p_report = 220;
constexpr std::uint32_t p2p_broadcast = 222;
constexpr std::uint32_t connect_multi_stream = 223;
constexpr std::uint32_t connect_multiplexed = 224;
constexpr std::uint32_t add_stream = 231;
constexpr std::uint32_t alt_report = 233;
constexpr std::uint32_t port_test = 241;
constexpr std::uint32_t max_limit = 243;
constexpr std::uint32_t custom = 270;
}  // namespace message_id

bool is_connect(std::uint32_t id);

/// The status of a connect or key-exchange reply.
enum class reply_status : std::uint32_t {
    ok = 0,
    error = 1,
    pid_error = 2,
    server_full = 3,
    not_supported = 4,
    busy = 5,
    qos_error = 6,
    redirect = 7,
    already_connected = 8,
    authentication = 9,
    not_found = 10,
};

namespace disconnect_reason {
constexpr std::uint32_t timed_out = 3;
constexpr std::uint32_t end_of_file = 10;
constexpr std::uint32_t stopped = 13;
constexpr std::uint32_t remote_file_error = 18;
constexpr std::uint32_t reconnected = 19;
constexpr std::uint32_t p2p_abort = 20;
}  // namespace disconnect_reason

struct version {
    int major = 1;
    int minor = 16;
    int patch = 12;
    std::uint32_t build = 45162;
};

struct fec_block {
    bool enabled = false;
    bool adaptive = false;
    std::int32_t overhead_percent = 0;
    std::uint32_t block_ms = 30;
    char letter = 'T';
};

struct rtmp_output {
    std::vector<std::string> texts;  ///< All five.
    bool enabled = false;
    bytes numbers;  ///< Everything between the fourth text and the fifth.
};

struct upload_request {
    std::int64_t size = 0;  ///< -1 for a growing file.
    std::uint32_t payload_size = 0;
    std::uint32_t packet_rate = 0;
    std::uint64_t bitrate = 0;
    std::uint8_t flags = 0;
};

struct connect_request {
    std::uint32_t id = 0;
    std::uint32_t size = 0;  ///< The header's size field, which leaves the trailer out.
    std::string user;        ///< For a bonded link, the link's name.
    std::string password;
    std::string stream;  ///< The stream id, or an upload's remote path.
    std::uint8_t first_flags = 0;
    std::uint8_t second_flags = 0;
    std::uint32_t latency_ms = 0;
    bytes public_key;  ///< Set when the sender wants to agree the payload key.
    std::uint16_t local_port = 0;
    fec_block fec;
    std::uint32_t max_streams = 0;
    version sender;
    std::uint32_t max_bitrate = 0;
    std::uint32_t packet_rate = 0;
    std::optional<rtmp_output> rtmp;
    std::optional<upload_request> upload;

    bool stops_on_drop() const { return first_flags & 0x08; }
    bool resends() const { return !(first_flags & 0x10); }
    bool multiplexed() const { return second_flags & 0x02; }
    bool bonded() const { return id == message_id::connect_master || id == message_id::connect_slave; }

    static std::optional<connect_request> decode(byte_view message);
};

struct upload_reply {
    std::uint32_t packet_rate = 0;
    std::uint64_t max_bitrate = 0;
    std::uint32_t payload_size = 0;
    std::uint64_t start_offset = 0;  ///< How much of the file the server already holds.
    std::uint32_t result = 0;        ///< 0 accepts the upload.

    /// The result that says that the server has a file of that name, and `start_offset` bytes of it.
    static constexpr std::uint32_t file_exists = 2;
};

struct p2p_target {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t broadcast_port = 0;  ///< Travels only in the message of its own, not in a connect reply.
};

struct connect_reply {
    reply_status status = reply_status::ok;
    std::uint32_t ssrc = 0;
    std::string name = "rig.receiver";
    bytes public_key;
    fec_block fec;
    version server;
    std::uint32_t latency_ms = 0;
    std::uint16_t max_mtu = 0;
    std::string redirect_host;  ///< Sent with the status `redirect`.
    std::uint16_t redirect_port = 0;
    std::optional<p2p_target> p2p;
    std::optional<upload_reply> upload;

    /// The reply that accepts the request as it stands.
    static connect_reply accepting(const connect_request& request, std::uint32_t ssrc);
    bytes encode(std::uint32_t id) const;
};

/// The receiver's report. Counts run from the start of the session, rates cover the time since the last one.
struct report {
    std::uint64_t received = 0;  ///< Media, resends and FEC together.
    std::uint64_t reordered = 0;
    std::uint64_t dropped = 0;  ///< Packets that did not come as first transmissions: repaired or not.
    std::uint64_t duplicates = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t packet_rate = 0;
    std::uint32_t jitter_ms = 0;
    std::uint32_t average_jitter_ms = 0;
    std::int16_t jitter_ratio = 0;  ///< How fast the delay grows, in milliseconds per second.
    std::uint64_t receive_time = 0;
    std::uint64_t resends = 0;
    /// By a resend, or by a first transmission that came after a report had counted it as dropped.
    std::uint64_t resend_recovered = 0;
    std::uint64_t lost = 0;
    std::uint64_t almost_dropped = 0;
    std::uint64_t requests = 0;
    std::uint64_t fec_packets = 0;
    std::uint64_t fec_recovered = 0;
    std::uint8_t flow = 0;
    std::uint32_t echoed_time = 0;
    std::uint32_t last_good = 0;

    bytes encode(std::uint32_t id = message_id::report) const;
    /// The form that tells a bonded sender about one link over another.
    bytes encode_about(std::string_view link_name) const;
};

/// The sender's answer to a report.
struct sender_statistics {
    std::uint64_t packets = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t failed = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t packet_rate = 0;
    std::uint32_t packet_rate_limit = 0;
    std::uint32_t rtt_ms = 0;
    /// Held back on purpose, by the sender's rate control: never sent, and not among `packets`.
    std::uint64_t held_media = 0;
    std::uint64_t held_resends = 0;
    std::uint64_t held_fec = 0;
    std::uint64_t resent = 0;
    std::uint64_t not_stored = 0;
    std::uint64_t ignored = 0;
    std::uint64_t fec_packets = 0;
    std::uint8_t congestion = 0;

    static sender_statistics decode(byte_view message);
};

struct added_stream {
    std::string name;
    std::uint32_t index = 0;
    std::optional<rtmp_output> rtmp;

    static added_stream decode(byte_view message);
};

struct rtmp_message {
    std::uint32_t tag = 0;
    std::uint32_t value = 0;
    std::uint8_t flag = 0;
    bytes data;

    static std::optional<rtmp_message> decode(byte_view custom_message);
};

/// Any request or notice: the header for `id`, then the body.
bytes make_message(std::uint32_t id, const writer& body = {});
bytes make_reply(std::uint32_t id, reply_status status = reply_status::ok, const writer& body = {});
bytes make_disconnect(std::uint32_t reason);
bytes make_p2p_target(const p2p_target& target);
bytes make_key_exchange_reply(byte_view public_key, byte_view encrypted_session_key);

}  // namespace vemo::rig
