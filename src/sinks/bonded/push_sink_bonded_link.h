#pragma once

#include "sinks/bonded/distribution_link.h"
#include "sinks/bonded/link_config.h"
#include "sinks/push/push_sink_2.h"

namespace vemo {

enum class link_role {
    master = 0,
    slave = 1,
    stopped = 2,  ///< For good: the link starts no more.
};

/// One link of a bonded stream: a push session of its own on one local interface, with its own limiter and
/// retransmission store. It sends the bonded sink's packets in wrappers, and unwraps those that come for it.
///
/// The bonded sink owns it and is its listener. A link that fails only says so; the bonded sink decides
/// whether it starts again. Public operations take the link's mutex, and may be called under the bonded
/// sink's. The link calls the bonded sink only on the worker thread, with its own mutex released.
class push_sink_bonded_link final : public push_sink_2, public distribution_link {
public:
    /// How long a link rests between two tries to connect.
    static constexpr std::chrono::milliseconds retry_interval{3000};

    /// `settings` and `session` are those of the bonded sink, from which the link takes what concerns it.
    push_sink_bonded_link(io_context& io_service, push_options settings, link_config config,
                          push_start_options session);
    ~push_sink_bonded_link() override;

    // Life cycle. Starts run on the worker thread, and every start ends in a report of readiness or failure.

    /// Connects as a slave, unless the role is changed before the connect request is made.
    void start_soon();
    /// The same, but no sooner than `retry_interval` after the last start.
    void start_paced();
    /// Ends the session and frees its socket and store. The link can start again, and keeps its listener.
    void suspend();
    void set_role(link_role role);

    /// A new maximum applies from the limiter's next step on.
    void set_nic_settings(bool backup, std::uint32_t max_bitrate);
    link_target target() const;

    // Sending.

    bool offer_packet(const bonded_packet& packet, offer_kind kind) override;
    bool is_backup() const override { return m_backup; }
    std::uint64_t bitrate_limit() const override;
    const std::string& link_id() const override { return get_id(); }

    /// Sends a control packet of the bonded sink. `second` may be empty.
    bool send_control_wrapped(const buffer_handle& first, const buffer_handle& second);
    bool send_control_list_wrapped(const fragment_list& packet);

    // Feedback.

    /// Keeps a report about this link that came over another, for the case that its own stay away.
    void store_alt_keepalive(const keep_alive_2_msg& message);
    /// What the limiter last made of the path; no result before the first report.
    std::optional<congestion_report> get_congestion() const;

    void on_activity(const buffer_handle& packet) override;

private:
    struct alt_keepalive {
        receiver_report report;
        std::uint8_t flow_id = 0;
        std::int64_t received_ms = 0;
    };

    /// A datagram on its way from the send filter, or from the bonded sink's FEC, to the wire.
    struct outgoing_packet {
        std::uint8_t* header = nullptr;
        std::size_t size = 0;  ///< Without the wrapper.
        bool resend = false;
        bool fec = false;
    };

    // These two take the link's mutex; all the others need it held.
    void start_link();
    void report_start_failure();

    // push_sink_bonded_link.cpp
    void run_after(std::chrono::milliseconds delay, void (push_sink_bonded_link::*step)());
    push_start_options session_settings() const;
    void end_link_session();
    bool stop_locked() override;
    bool source_ready(std::uint32_t max_packet_rate, std::uint64_t source_ssrc, char, std::uint32_t) override;
    message_id connect_message_id() const override;
    void on_set(unsigned) override {}
    void on_clear(unsigned) override {}

    bool needs_limiter() const override { return true; }
    void drop_limiter() override {}
    std::chrono::milliseconds keepalive_timeout() const override { return 1500ms; }
    std::uint8_t update_limiter(limiter& rate, limiter_report report, congestion_report& congestion) override;
    void decay_limiter(limiter& rate) override;

    // push_sink_bonded_link_send.cpp
    bool send_fec(const buffer_handle& packet);
    send_result send_qos_packet(const buffer_handle& header, const buffer_handle& payload, bool resend,
                                const send_options&) override;
    send_result send_qos_packet(const fragment_list& packet, bool resend, const send_options&) override;
    template <class Transmit>
    send_result send_qos_packet_2(const outgoing_packet& packet, Transmit transmit);
    void log_send(const char* outcome) const;
    bool prepare_control_wrapper();

    link_config m_config;
    const push_start_options m_session;
    std::atomic<bool> m_backup;  ///< That of `m_config`, for readers without the mutex.
    link_role m_role = link_role::slave;
    timer m_failure_timer;  ///< Delays the report of a failed start, and the next start.
    std::int64_t m_last_start_ms = 0;

    buffer_handle m_wrapper;  ///< Written anew for each datagram, since no send keeps it.
    std::uint16_t m_packet_counter = 0;
    offer_kind m_offer = offer_kind::first;  ///< Of the offer that is passing through the send filter.

    std::optional<alt_keepalive> m_alt_keepalive;
    std::optional<congestion_report> m_congestion;

    live_counter<push_sink_bonded_link> m_live{"push_sink_bonded_link"};
};

}  // namespace vemo
