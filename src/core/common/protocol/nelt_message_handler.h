#pragma once

namespace vemo {

class buffer_handle;
enum class dtls_report_code;

enum class send_failure {
    timed_out = 0,      ///< A request got no reply in its time.
    network_error = 4,  ///< The network could not send some packet.
};

/// The owner of a control channel (`sendrecv_logic`), which holds it by a shared reference from start to
/// stop. Calls come on the stream's worker thread, and the owner may call back into the channel from any of
/// them. Control packets arrive decrypted, with their 12-byte packet header in front: see `message_of`.
class nelt_message_handler {
public:
    /// A datagram that is no control packet, such as a retransmission request. It has at least 12 bytes.
    virtual void on_activity(const buffer_handle& packet) = 0;

    /// A request or notice. Returns the reply (see `write_message`), or an empty handle for none.
    virtual buffer_handle on_nelt_message(const buffer_handle& packet) = 0;

    /// The reply to a request that was still waiting.
    virtual void on_nelt_reply(const buffer_handle& packet) = 0;

    /// `request` is the unanswered packet in the clear, or empty for a network error.
    virtual void on_send_failed(const buffer_handle& request, send_failure reason) = 0;

    /// A DTLS handshake ended. `turned_off` says that it failed on a flow that was already protected.
    virtual void on_dtls_report_status(dtls_report_code status, bool turned_off) = 0;

    virtual void on_receive_error(int /*code*/) {}
    virtual void on_endpoint_notify() {}

protected:
    ~nelt_message_handler() = default;
};

}  // namespace vemo
