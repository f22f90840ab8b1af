// A live stream at the receiver: repair by FEC and resends, then decryption and decompression.
// Owned by the receiver; every call is made under its mutex.
#pragma once

#include "support/rig/fec_census.h"
#include "support/rig/fec_repair.h"
#include "support/rig/session.h"

#include <limits>
#include <map>

namespace vemo::rig {

class stream_session : public session {
public:
    struct terms {
        duration latency{};
        bytes agreed_key{};
        bool expects_fec = false;
        /// A stream's first session starts at 0, so one that is seen to start near it, or whose count shows
        /// that it started no later, is taken to start there, unless it may continue one of the `earlier`.
        bool probably_starts_at_zero = false;
        /// The earlier sessions of the same stream from the same host, whose records outlive this session.
        /// The library numbers a stream that it opens again after a loss on from where it was, so a session
        /// seen to start within half the 16-bit numbers after one's `known_end`, or after one that got no
        /// media through, may continue it.
        std::vector<const session_record*> earlier{};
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
    /// Whether the sender's answers count the packets of this path alone.
    virtual bool counts_this_path() const { return true; }
    /// Whether the sender's count of packets, less its resends, is the number of media packets that it has
    /// sent. FEC spoils it: the sender counts an FEC packet when it plans it, not when it sends it, and
    /// padding sends FEC packets again, so that nothing tells how many FEC packets are among the packets.
    bool counts_media() const;

private:
    /// What the numbers here were when a report left.
    struct report_sent {
        std::int64_t end = 0;
        std::uint64_t fec_seen = 0;  ///< FEC packets that had come, each once.
        time_point left_at{};
        bool while_flowing = false;
        bool in_pause = false;  ///< Nothing new had come for a while.
    };

    void deliver(std::int64_t sequence, byte_view packet) override;
    void send_request(std::span<const std::int64_t> sequences) override;

    void start(std::uint16_t first_seen, time_point now);
    /// Whether an answer can show where the stream started, so that the start is held until one comes.
    bool answer_places_start() const;
    /// Takes a bound on the count's lead from an answer, and moves the start with it.
    void bound_lead(std::int64_t bound, time_point now);
    /// Lets the packets held at the start go, from the start that the lead shows, or from the first here.
    void place_start(time_point now);
    /// Lets the packets held at the start go where no answer came to place it.
    void release_unplaced(time_point now);
    /// The lead, held within `most_reach`: the numbers before the first here that are taken for the stream's.
    std::int64_t head_length() const;
    /// The last of those, within reach, which are asked for.
    std::int64_t asked_head_length() const;
    /// Whether the number of the session's first packet is known: where the lead bounds it from below and
    /// a packet here from above, and the two meet.
    bool start_is_known() const;
    /// Gives the missing packets up that have had their time, and counts those that are lost.
    void give_up(time_point deadline, int least_requests);
    /// Counts as lost those given up before the first packet here that the lead shows to be the stream's.
    void count_lost_head();
    /// Numbers before the first one here, given up or never asked for: lost where the start is known, and
    /// kept to be counted once an answer bounds it otherwise.
    void lose_head(std::span<const std::int64_t> numbers);
    /// Of those given up before the first packet here, the ones that the lead takes for the stream's.
    std::uint64_t head_given_up_since_start() const;
    void close(const control_message& disconnect);
    /// Whether an answer that may still come, behind the disconnect, could show the sender's last packets.
    bool awaits_answers(time_point now) const;
    /// The latest that a report can have left and still reached the sender before it sent its disconnect.
    time_point last_to_reach_before_close() const;
    /// Whether a report left so late that it reached the sender only after it had sent its disconnect.
    bool left_after_close(const report_sent& report) const;
    /// Whether a report left so late that the sender may have met it while it closed, and not answered.
    bool met_the_close(const report_sent& report) const;
    void finish_close();
    void note_flow(byte_view packet);
    void offer_to_fec(std::int64_t sequence, byte_view packet, time_point now);
    void apply(const fec_repair::outcome& repair, time_point now);
    /// Notes a media packet that came, whether first, resent or rebuilt.
    void note_arrival(std::int64_t sequence);
    /// The media packets that the sender's last answer shows it had sent, where it `counts_media`.
    std::int64_t media_sent() const;
    /// The media numbers that the sender's answer to this report shows it had used, or more.
    std::int64_t most_numbers_used(const report_sent& report) const;
    /// Whether an answer is to an older report than one already answered, and so to be passed over.
    bool is_stale_answer(const control_message& message) const;
    void note_count(std::uint32_t answered_report, time_point now);
    /// Whether the answer to this report vouches that every packet sent so far is here or known to be
    /// missing, and so up to which number.
    void check_end(const report_sent& report);
    void set_vouched_end(std::optional<std::int64_t> end, time_point by_report = {});
    /// Withdraws the vouch once a report that left after the one that vouched has had its time to be
    /// answered and was not.
    void check_vouch_answered(time_point now);
    /// How often a report leaves while the stream pauses.
    duration pause_cadence() const;
    /// How long an answer may take to come.
    duration answer_time() const;
    /// The lead where it was known from the start, which makes the counts bound the stream from above too.
    std::optional<std::int64_t> exact_lead() const;
    /// Whether the answer to a report can reveal or vouch for a stream's last packets.
    bool count_tells_end() const;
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
    /// Has the count taken afresh. Where the session `asks` for missing packets and the count cannot
    /// tell, with `blindly` asks for numbers that may never have been sent.
    void probe_after_pause(time_point now, bool asks, bool blindly);
    /// Whether a packet of this session was ever missing long enough to be asked for or repaired.
    bool seen_loss() const;

    terms m_terms;
    std::optional<packet_cipher> m_cipher;
    fec_repair m_fec;
    bool m_started = false;
    time_point m_started_at;
    std::int64_t m_first = 0;
    /// The start was let go before an answer placed it, so nothing before the first packet here was asked
    /// for.
    bool m_placed_blindly = false;
    /// The numbers before the first one here that were given up where the start was not known, and how many
    /// of them are counted as lost.
    std::vector<std::int64_t> m_head_given_up;
    std::uint64_t m_head_counted = 0;
    /// The lowest media number that came in any way.
    std::int64_t m_lowest_arrived = std::numeric_limits<std::int64_t>::max();
    /// The session may be its stream's first: until the first answer shows where it started.
    bool m_may_start_at_zero = false;
    /// How far the sender's count runs ahead of the numbers here, or more; unknown until the stream has
    /// started, and until an answer has come if its start was not known.
    std::optional<std::int64_t> m_count_lead;
    /// Whether the lead is known, or bounded by an answer before which nothing came since its report left,
    /// so that its bound is most likely the lead itself.
    bool m_lead_settled = false;
    /// The lead was known when the stream started, and not learnt from the answers.
    bool m_lead_exact = false;
    fec_census m_fec_census;
    std::int64_t m_arrived_end = 0;  ///< One past the newest media packet that came in any way.
    /// One past the last number that the sender had used when an answer in a pause showed all of them here
    /// or known to be missing; none once a later answer does not, a later report goes unanswered, or a later
    /// number comes.
    std::optional<std::int64_t> m_vouched_end;
    time_point m_vouched_by;  ///< When the report left whose answer vouched.
    /// The most numbers that the sender can have used, by the newest answer to a report in a pause, while
    /// no later number has come. A blind probe asks for none beyond it.
    std::optional<std::int64_t> m_used_end;
    std::optional<std::uint32_t> m_newest_answered;  ///< The report, by its number in the control channel.
    time_point m_answered_at;                        ///< When the newest answer came.
    /// When the disconnect came, once it has: the session waits for the answers that may follow it.
    std::optional<time_point> m_closed_at;
    /// The last reports, by their numbers in the control channel, which their answers carry.
    std::map<std::uint32_t, report_sent> m_reports_sent;
    bool m_flow_moves = false;
    time_point m_last_news;  ///< When a packet last came that was beyond all others.
    /// When the newest report left that was sent in a pause and has been answered.
    time_point m_counted_in_pause;
    time_point m_probed_at;
    // Since the last first transmission that was beyond all others.
    int m_probes = 0;  ///< Requests for numbers that may never have been sent.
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
