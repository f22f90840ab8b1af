#pragma once

#include "core/common/security/dtls_owner.h"
#include "core/common/security/dtls_record.h"
#include "core/common/security/openssl_handles.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vemo {

class reorder_filter;

/// One DTLS 1.2 session with one endpoint, run over memory buffers: what the client and the server
/// have in common. It owns no socket and never blocks.
///
/// The network owns it through a shared pointer; pending timers hold one too. `handle_receive` and
/// the timers run on the owner's event loop; `handle_send`, `is_established` and `stop` may be called
/// from any thread. The session's mutex is never held in a call to the owner.
class DTLSHandler : public std::enable_shared_from_this<DTLSHandler> {
public:
    /// The parts of one outgoing packet, in order.
    using packet_parts = std::span<const byte_view>;

    static constexpr std::size_t max_packet_size = 1500;

    virtual ~DTLSHandler();

    /// Takes one datagram of the endpoint. What it yields goes to `dtls_owner::dtls_deliver_packet`.
    virtual void handle_receive(buffer_handle packet, const dtls_peer_context& peer) = 0;

    /// The datagram that carries the packet as one encrypted record. Empty when the session is not
    /// established, the packet is empty or above `max_packet_size`, or there is no buffer.
    buffer_handle handle_send(packet_parts parts);

    /// True from just before the completed handshake is reported to the owner.
    bool is_established() const { return m_completion_announced; }

    /// Ends the timers and the handshake for good. The owner calls it when it drops or replaces the
    /// session, so that no late outcome is taken for that of its successor.
    virtual void stop();

protected:
    enum class role { client, server };

    /// The datagrams that one handshake step produced, kept for resending.
    using flight = std::vector<buffer_handle>;

    struct cipher_options {
        bool chacha_first = false;
        bool srp = false;        ///< Offers the SRP suites and nothing else.
        std::string configured;  ///< Replaces the default suites when it is not empty.
    };

    static constexpr std::size_t default_mtu = 1350;
    static constexpr std::chrono::milliseconds resend_interval{122};
    static constexpr std::int64_t resend_window_ms = 3000;

    /// Throws if the owner is gone or OpenSSL cannot make a context.
    DTLSHandler(std::weak_ptr<dtls_owner> owner, role side);

    // These need the mutex.
    bool create_context(const cipher_options& ciphers);
    bool setup_dtls_connection(std::size_t mtu);
    bool is_handshake_finished() const { return m_handshake_finished; }
    /// Runs the handshake on one datagram. Gives the flight to send, which may be empty once the
    /// handshake has finished, or nothing while the peer's flight is incomplete.
    std::optional<flight> HandShakeHandler(const buffer_handle& packet);
    /// Drains the session's output into datagrams of at most the MTU.
    flight take_flight();
    void cancel_handshake_timer();

    // These must be called without the mutex.
    void send_flight(const flight& datagrams, const dtls_peer_context& peer);
    /// Calls `check_state_timeout` after `delay`, unless the timer is armed again or cancelled first.
    void arm_handshake_timer(std::chrono::milliseconds delay, flight datagrams,
                             const dtls_peer_context& peer);
    void clear_handshake_timer();
    /// Takes an application record and delivers the plaintext of every record that is now due.
    /// Returns the number of bytes delivered.
    std::size_t decrypt(buffer_handle packet, const dtls_peer_context& peer);

    /// Empties this thread's OpenSSL error queue into the log.
    void log_errors() const;

    virtual void triger_resend_timer(flight datagrams, const dtls_peer_context& peer) = 0;
    virtual void check_state_timeout(flight datagrams, dtls_peer_context peer, const error_code& error) = 0;

    const std::weak_ptr<dtls_owner> m_interface;
    std::atomic<bool> m_completion_announced{false};
    bool m_peer_complete = false;  // The peer has sent application data. Event loop only.

    mutable std::mutex m_mutex;  // Guards everything below.
    openssl_ptr<SSL_CTX> m_context;
    openssl_ptr<SSL> m_ssl;
    bool m_stopped = false;

private:
    buffer_handle encrypt(packet_parts parts, buffer_handle datagram);
    bool fail(const char* text) const;
    byte_view pending_output() const;
    /// Takes `size` bytes of output, into `preferred` if they fit and otherwise into a new buffer.
    buffer_handle getOutputBuffer(std::size_t size, buffer_handle preferred = {});
    std::size_t deliver_due_records(const dtls_peer_context& peer);
    buffer_handle next_plaintext();
    buffer_handle read_plaintext(buffer_handle record);
    void feed(const buffer_handle& datagram);
    void arm_gap_timer(const dtls_peer_context& peer);

    std::size_t m_mtu = default_mtu;
    bool m_handshake_finished = false;  // Never cleared, whatever happens to the session later.
    timer m_handshake_timer;
    std::uint64_t m_handshake_wait = 0;  // Names the current wait; one that has expired cannot be cancelled.
    std::unique_ptr<reorder_filter> m_reorder_filter;
    timer m_gap_timer;
    bool m_gap_timer_armed = false;  // Event loop only.
    std::array<std::uint8_t, max_packet_size> m_plaintext{};
};

}  // namespace vemo
