// A live stream at the receiver: repair by FEC and resends, then decryption and decompression.
// Owned by the receiver; every call is made under its mutex.
#pragma once

#include "support/rig/fec_repair.h"
#include "support/rig/session.h"

#include <map>

namespace vemo::rig {

class stream_session : public session {
public:
    struct terms {
        duration latency{};
        bytes agreed_key{};
        bool expects_fec = false;
        bool probably_starts_at_zero = false;
        std::uint32_t report_id = message_id::report;
    };

    stream_session(const context& setup, const terms& agreed);

    void on_datagram(peer& from, byte_view datagram, time_point now) override;
    void on_message(peer& from, const control_message& message) override;
    void tick(time_point now, bool probe_tail) override;
    void send_report(time_point now) override;
    void end() override;

protected:
    /// A media, resent or FEC packet that came in a datagram of `size` bytes.
    void on_packet(byte_view packet, std::size_t size, time_point now);
    /// The peer that gets the next retransmission request, if any can.
    virtual peer* request_path() { return &m_sender; }
    virtual duration reorder_time() const { return m_options.reorder_time; }
    /// Whether the sender's count of packets, less its resends and FEC packets, is the number of media
    /// packets that it has sent. FEC spoils it: the sender counts a FEC packet when it plans it, not when it
    /// sends it, and padding sends FEC packets again.
    virtual bool counts_media() const;

private:
    /// What the numbers here were when a report left.
    struct report_sent {
        std::int64_t end = 0;
        bool while_flowing = false;
    };

    void deliver(std::int64_t sequence, byte_view packet) override;
    void send_request(std::span<const std::int64_t> sequences) override;

    void start(std::uint16_t first_seen);
    void note_flow(byte_view packet);
    void offer_to_fec(std::int64_t sequence, byte_view packet, time_point now);
    void apply(const fec_repair::outcome& repair, time_point now);
    /// What the sender counted in its last answer to a report.
    std::int64_t media_sent() const;
    void note_count(std::uint32_t answered_report);
    /// Sends a report that is likely to bound the count's lead closely, while the lead is not yet learnt.
    void report_to_learn_lead(time_point now);
    /// One past the newest media packet, by the sender's count, unless that count was beyond reach.
    std::optional<std::int64_t> counted_end() const;
    std::optional<std::int64_t> raw_counted_end() const;
    /// The most numbers past the newest here that a count may name and be believed.
    std::int64_t tail_reach() const;
    /// Whether the count names no more than `tail_reach`. The first that names more is noted, and no
    /// count is believed after it.
    bool check_reach(std::int64_t end);
    void note_rate(time_point now);
    void reveal_counted_tail(time_point now);
    /// With `blindly`, asks for numbers that may never have been sent where the count cannot tell.
    void probe_after_pause(time_point now, bool blindly);
    /// Whether a packet of this session was ever missing long enough to be asked for or repaired.
    bool seen_loss() const;

    terms m_terms;
    std::optional<packet_cipher> m_cipher;
    fec_repair m_fec;
    bool m_started = false;
    std::int64_t m_first = 0;
    /// How far the sender's count runs ahead of the numbers here, or more; unknown until the stream has
    /// started, and until an answer has come while it flows if its start was not known.
    std::optional<std::int64_t> m_count_lead;
    /// Whether the lead is known, or bounded by an answer before which nothing came since its report left,
    /// so that its bound is most likely the lead itself.
    bool m_lead_settled = false;
    /// The last reports, by their numbers in the control channel, which their answers carry.
    std::map<std::uint32_t, report_sent> m_reports_sent;
    bool m_flow_moves = false;
    time_point m_last_news;    ///< When a packet last came that was beyond all others.
    time_point m_answered_at;  ///< When the sender last answered a report.
    time_point m_probed_at;
    int m_probes = 0;  ///< Since the last first transmission that was beyond all others.
    bool m_count_beyond_reach = false;
    /// The fastest that first transmissions have come over a stretch of at least `rate_window`. What the
    /// counts reveal, and the resends that they bring, do not raise it.
    double m_peak_packet_rate = 0;
    time_point m_rate_since;
    std::uint64_t m_rate_from = 0;
    bytes m_decrypted;
    bytes m_decompressed;
};

}  // namespace vemo::rig
