// One sender's endpoint as the receiver knows it. Owned by the receiver and used under its mutex.
#pragma once

#include "support/rig/control_channel.h"
#include "support/rig/dtls.h"

namespace vemo::rig {

class session;
struct session_record;

struct peer {
    endpoint address;
    dtls_session::datagram_handler transmit;
    std::unique_ptr<dtls_session> dtls;
    control_channel control;
    session* joined = nullptr;
    /// The record of the session that the peer was in when it ended, until the peer starts anew.
    session_record* ended_session = nullptr;
    time_point told_of_end{};  ///< When the peer was last told that its session had ended.
    std::uint32_t ssrc = 0;
    time_point last_heard;

    void send(byte_view datagram) const { dtls ? dtls->send(datagram) : transmit(datagram); }
    void send_message(byte_view message, message_kind kind) { send(control.seal(message, kind, ssrc)); }
};

}  // namespace vemo::rig
