#pragma once

#include "core/common/protocol/certificate_details.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/clock.h"
#include "core/common/security/dtls_report_code.h"

#include <cstdint>

namespace vemo {

/// Where a DTLS peer is reached. The owner makes a fresh one for each datagram that it hands to a
/// session, and the session resends its answer to that datagram for a limited time from `start_ms`.
struct dtls_peer_context {
    int socket_index = 0;
    udp_endpoint endpoint;
    int resend_count = 0;
    std::int64_t start_ms = 0;

    static dtls_peer_context init(int socket_index, const udp_endpoint& endpoint)
    {
        return {socket_index, endpoint, 0, now_ms()};
    }
};

/// What a DTLS session needs from the network that carries it. The session holds its owner weakly
/// and never holds its own mutex during these calls, so the owner may stop it, drop it or send
/// through it from any of them. All but `get_buffer` are made on the event loop.
class dtls_owner {
public:
    /// The event loop for the session's timers.
    virtual io_context& get_io_service() = 0;

    /// A buffer for one outgoing datagram, or an empty handle. Called on the thread that sends.
    virtual buffer_handle get_buffer() = 0;

    /// Sends one handshake datagram as it is.
    virtual bool dtls_send_packet(const buffer_handle& datagram, const dtls_peer_context& peer) = 0;

    /// Takes one packet for the endpoint's receive handler: the plaintext of a record, or a datagram
    /// that the session passes on unchanged. One received datagram can lead to none or to several,
    /// and records that were held behind a lost one arrive from a timer.
    virtual void dtls_deliver_packet(buffer_handle packet, const dtls_peer_context& peer) = 0;

    virtual void dtls_handshake_complete(const dtls_peer_context& peer,
                                         const certificate_details& certificate) = 0;
    virtual void dtls_handshake_failed(dtls_report_code code, const certificate_details& certificate) = 0;

    /// The session has given the endpoint up.
    virtual void dtls_state_unknown_expired(const udp_endpoint& endpoint) = 0;

protected:
    ~dtls_owner() = default;
};

}  // namespace vemo
