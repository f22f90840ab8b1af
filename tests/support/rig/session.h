// What streams and uploads share at the receiver: ordering, retransmission requests, reports and the record.
// Owned by the receiver; every call is made under its mutex.
#pragma once

#include "support/rig/flow_meter.h"
#include "support/rig/peer.h"
#include "support/rig/receiver_options.h"
#include "support/rig/reorder_buffer.h"

#include <map>

namespace vemo::rig {

class session {
public:
    /// All three references outlive the session.
    struct context {
        const receiver_options& options;
        session_record& record;
        peer& sender;
        time_point now;
    };

    virtual ~session() = default;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    /// Any datagram of the sender that is not a control packet of its own channel.
    virtual void on_datagram(peer& from, byte_view datagram, time_point now) = 0;
    /// Notes what a control message says about the session. Replies are the receiver's business.
    virtual void on_message(peer& from, const control_message& message);
    /// Runs the timers. With `probe_tail`, a stream whose count cannot tell may ask for numbers beyond its
    /// newest before its path is seen to lose packets.
    virtual void tick(time_point now, bool probe_tail);
    /// The peer is gone, or starts something else.
    virtual void leave(peer& from);

    /// The channel for control packets that come in bonded wrappers; null unless the session is bonded.
    virtual control_channel* wrapped_channel() { return nullptr; }
    virtual void send_message(byte_view message, message_kind kind);
    virtual void send_report(time_point now);
    void send_requests(std::span<const std::int64_t> sequences);

    /// Delivers what waits behind gaps and stops for good.
    virtual void end();
    /// When the sender last sent anything.
    virtual time_point last_heard() const { return m_sender.last_heard; }
    const session_record& record() const { return m_record; }
    session_record& record() { return m_record; }

protected:
    explicit session(const context& setup, std::uint32_t report_id = message_id::report);

    /// A packet, in order.
    virtual void deliver(std::int64_t sequence, byte_view packet) = 0;
    /// Sends one retransmission request.
    virtual void send_request(std::span<const std::int64_t> sequences) = 0;

    /// Counts a media packet or resend that came in a datagram of `size` bytes, and puts it in order.
    void accept(std::int64_t sequence, byte_view packet, std::size_t size, time_point now);
    void request_missing(time_point now, duration reorder_time);
    void keep_payload(int index, byte_view payload);
    static writer request_header(std::uint32_t ssrc, std::size_t count);
    /// The number in the control channel of the report that left last, which its answer repeats.
    virtual std::uint32_t last_report_number() const { return m_sender.control.last_sequence(); }

    const receiver_options& m_options;
    session_record& m_record;
    peer& m_sender;
    flow_meter m_meter;
    reorder_buffer m_order;
    duration m_round_trip = 40ms;
    std::optional<duration> m_least_round_trip;  ///< The shortest sample.
    time_point m_reported_at;                    ///< When the last report left.

private:
    void note_round_trip(duration sample);

    std::uint32_t m_report_id;
    bool m_round_trip_sampled = false;
    /// When the last reports left, by their numbers, so that each answer is timed from its own report.
    std::map<std::uint32_t, time_point> m_reports_left;
};

}  // namespace vemo::rig
