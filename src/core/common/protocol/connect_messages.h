#pragma once

// The connect request, its reply, and the blocks that travel inside and behind them. Fields whose name is a
// letter or a bit number are carried for the server and mean nothing to this library.

#include "core/common/protocol/fec_settings.h"
#include "core/common/protocol/message_header.h"
#include "core/common/protocol/version_info.h"

#include <optional>
#include <string>

namespace vemo {

/// The width of the user, the password and the connected text on the wire.
constexpr std::size_t wire_text_size = 128;

/// The timing of a session, as the sender asks for it and as the server grants it.
struct session_params_block {
    std::int32_t rtt_hint = 10;  ///< In ms. A request always sends 10; only a five-byte reply block sets it.
    std::int32_t max_latency = 0;  ///< In ms.
    bool fec = false;              ///< The FEC overhead is above 0.
    std::int32_t value_e = -1;     ///< The next request returns what the last reply said.
    std::int32_t value_f = -1;     ///< Likewise.
    std::int32_t fec_block_ms = -1;

    bool encode(byte_writer& out) const;
    static session_params_block decode(byte_view block);
};

/// The connect request. Behind it go a `stream_info` and perhaps an `rtmp_info`, or an `upload_file_block`.
struct push_source_2_request {
    message_id id = V2_PUSH_SOURCE_2;
    std::uint32_t client_value = 1029;  ///< 1024 plus the protocol level, 5.
    std::string user{};                 ///< Its first 128 characters are sent.
    std::string password{};             ///< Its first 128 characters are sent.

    // The first flag byte, from bit 0 up.
    bool flag_bit0 = false;
    bool file_upload = false;
    bool flag_bit2 = false;
    bool stop_on_drop = false;
    bool arq_disabled = false;

    session_params_block params{};
    std::string stream_id{};  ///< For an upload, the remote path.
    byte_list public_key{};   ///< Set when the payload key is agreed in this exchange.
    std::uint16_t local_port = 0;
    std::string text_2{};

    // The second flag byte, from bit 0 up.
    bool rtmp_follows = false;
    bool multiplexed = false;
    bool notice = false;  ///< Sent again without wanting a reply: the peer-to-peer path now has the stream.
    bool bonding_option = false;
    bool allow_high = false;  ///< The sender can use 20-bit sequence numbers.

    fec_settings fec{};
    std::string client_name{default_client_name};
    std::uint32_t max_streams = 0;  ///< Of a multiplexed session; 0 is no limit.
    version_info version = local_version_info();

    bool encode(byte_writer& out) const;
};

/// The connect reply. Its trailer (see `trailer_of`) is a `p2p_target_block`, a `redirect_target` or an
/// `upload_file_reply_block`.
struct push_source_2_reply {
    reply_header header{.id = V2_PUSH_SOURCE_2};
    std::uint16_t server_build = 0;
    std::string connected_text{};  ///< The server's name for the session.
    std::uint32_t ssrc = 0;        ///< The stream id of all later packets.
    bool p2p_target_follows = false;
    byte_list public_key{};  ///< The answer to the request's public key.
    std::string text_a{};
    bool flag_k = false;
    std::uint32_t value_v = 0;
    std::optional<fec_settings> fec{};
    std::string server_text{};
    version_info version{};
    std::optional<session_params_block> params{};
    std::uint16_t max_mtu = 0;  ///< 0 when the server names none.

    static push_source_2_reply decode(byte_view message);
};

/// A peer to which the stream shall go directly.
struct p2p_target_block {
    std::uint16_t port = 0;
    std::string host{};
    std::uint32_t ssrc = 0;
    std::uint32_t value_b = 0;
    char fec_code = 0;

    static p2p_target_block decode(byte_view block);
};

/// The server to try next, after PROTOCOL_REDIRECT_ERROR.
struct redirect_target {
    std::string host{};
    std::uint16_t port = 0;  ///< 0 keeps the port.

    static redirect_target decode(byte_view block);
};

}  // namespace vemo
