#pragma once

// The control messages of a running session, apart from the keep-alives.

#include "core/common/protocol/fec_settings.h"
#include "core/common/protocol/message_header.h"

#include <optional>
#include <string>

namespace vemo {

/// V2_DISCONNECT, in either direction.
struct disconnect_msg {
    std::int32_t reason = 0;  ///< A status code.

    bool encode(byte_writer& out) const;
    static disconnect_msg decode(byte_view message);
};

/// V2_DISCONNECT as it closes an upload.
struct disconnect_flag_msg {
    std::int32_t reason = 0;
    bool flag = false;  ///< Carried from the host to the server.

    bool encode(byte_writer& out) const;
};

/// V2_STOP_ON_DROP: the receiver gave a packet up and has no use for more until the next sync point.
struct stop_on_drop_msg {
    std::uint32_t sequence = 0;

    static stop_on_drop_msg decode(byte_view message);
};

/// V2_CONFIG_MAX_LIMIT: the server caps the send rate.
struct config_max_limit_msg {
    std::uint64_t limit = 0;  ///< Bits per second.

    static config_max_limit_msg decode(byte_view message);
};

/// V2_SET_PLAYRATE: the server scales the rate of an upload.
struct set_play_rate_msg {
    std::optional<float>
        rate{};  ///< Absent when the message is too short or the rate is not a finite number.

    static set_play_rate_msg decode(byte_view message);
};

/// V2_FILTER_BY_PTS: the stream reached its last PTS in this packet.
struct filter_by_pts_msg {
    std::uint32_t sequence = 0;

    bool encode(byte_writer& out) const;
};

/// V2_MULTICAST_TARGET. The two texts together may have 248 characters.
struct multicast_target_msg {
    std::string address{};
    std::uint16_t port = 0;
    std::string second_text{};

    bool encode(byte_writer& out) const;
};

/// V2_MULTICAST_CONFIG: the multicast target as older servers take it.
struct multicast_config_msg {
    std::string address{};  ///< At most 16 characters.
    std::uint16_t port = 0;

    bool encode(byte_writer& out) const;
};

/// V2_ADD_MULTIPLEXED_STREAM.
struct add_multiplexed_stream_msg {
    std::string stream_id{};
    std::uint32_t index = 0;
    bool rtmp_follows = false;  ///< An `rtmp_info` is the trailer.

    bool encode(byte_writer& out) const;
};

/// V2_CUSTOM_MESSAGE: data of the application.
struct custom_msg {
    std::uint32_t value = 0;
    byte_view data{};  ///< Not owned.
    std::uint32_t tag = 0xffffffff;

    bool encode(byte_writer& out) const;
};

/// An RTMP message of the host. It has no header, because it travels as the data of a `custom_msg`.
struct rtmp_message_record {
    static constexpr std::size_t overhead = 11;  ///< The bytes that the record adds to its data.

    std::uint32_t value = 0;
    std::uint8_t flag = 0;
    byte_view data{};  ///< Not owned.

    bool encode(byte_writer& out) const;
};

/// V2_P2P_TARGET: send the stream to this peer. No host and port 0 end the peer-to-peer path.
struct p2p_target_msg {
    std::uint16_t port = 0;
    std::string host{};
    std::uint32_t ssrc = 0;
    std::uint32_t value_b = 0;  ///< Means nothing to this library.
    bool has_broadcast_port = false;
    std::uint16_t broadcast_port = 0;
    char fec_code = 'T';
    fec_settings fec{};

    static p2p_target_msg decode(byte_view message);
};

/// V2_MIGRATE_REQUEST: the server wants the session to carry another stream. The lettered fields go to the
/// sink's listener as they are.
struct migrate_request_msg {
    std::uint32_t value_a = 0;
    std::uint8_t byte_a = 0;
    std::uint32_t value_b = 0;            ///< Echoed in the reply.
    std::uint8_t byte_b = 0;              ///< Echoed in the reply.
    std::optional<std::uint32_t> ssrc{};  ///< The new stream id; absent when the message is too short.
    std::optional<std::string> name{};    ///< Absent when its length is 0 or above 1023, or it is not inside.

    static migrate_request_msg decode(byte_view message);
};

struct migrate_reply {
    protocol_result status = PROTOCOL_OK;
    std::uint32_t listener_value = 0;
    std::uint32_t value_b = 0;
    std::uint8_t byte_b = 0;

    bool encode(byte_writer& out) const;
};

}  // namespace vemo
