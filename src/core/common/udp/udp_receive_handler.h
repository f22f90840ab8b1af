#pragma once

#include "core/common/runtime/asio.h"
#include "core/common/runtime/buffer_handle.h"
#include "core/common/security/dtls_report_code.h"

#include <cstddef>
#include <cstdint>

namespace vemo {

struct certificate_details;

/// When the kernel received a datagram, on the wall clock.
struct receive_time {
    bool present = false;
    /// The low 32 bits of the time in 90 kHz ticks; 0 where the network does not ask the kernel for it.
    std::uint32_t ticks = 0;
};

/// Takes the datagrams of one remote endpoint or, as a network's accept handler, of all endpoints that
/// have no handler of their own.
///
/// The network holds it by a shared reference until it is removed or the network stops. Calls come on the
/// network's event loop with no network lock held, so a handler may send, add or remove handlers and stop
/// the network. A datagram that raced with a removal from another thread may still arrive after it.
class udp_receive_handler {
public:
    virtual ~udp_receive_handler() = default;

    /// One datagram, or a receive error (then `buffer` may be empty). The handler may keep the buffer.
    /// `size` is the buffer's length; a DTLS record arrives decrypted.
    /// An endpoint's own handler answers false to offer the datagram to the accept handler.
    virtual bool handleReceive(const error_code& error, std::size_t size, buffer_handle buffer,
                               int socket_index, const udp_endpoint& sender, receive_time time) = 0;

    /// Forwards an event to the handler's owner. No network calls it.
    virtual void notify_owner() {}

    /// A send that has no caller to answer to, such as a DTLS handshake datagram, failed.
    virtual void report_send_failure() {}

    /// The outcome of the endpoint's DTLS handshake.
    virtual void dtls_report_status(dtls_report_code /*code*/, const certificate_details& /*details*/) {}

    /// Whether adding this handler for a single endpoint also starts a DTLS client towards it.
    virtual bool autodtls() const { return true; }
};

}  // namespace vemo
