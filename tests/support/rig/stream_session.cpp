#include "support/rig/stream_session.h"

#include "support/rig/decompress.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace vemo::rig {

namespace {

// The first byte of a payload's own header.
constexpr std::uint8_t extension_bytes_mask = 0x03;
constexpr std::uint8_t compressed_bit = 0x08;
constexpr std::uint8_t encrypted_bit = 0x10;
constexpr std::size_t nonce_size = 5;

constexpr std::uint8_t flow_mask = 0x07;
constexpr std::uint16_t near_zero = 256;
constexpr std::size_t tail_probe_size = 16;
constexpr auto tail_probe_pause = 50ms;
// At 10 % loss each way a request or its answer is lost one time in five, and three tries fail one in 140.
constexpr int tail_probes = 3;
constexpr auto learning_report_interval = 100ms;
constexpr auto rate_window = 100ms;
// A tail this long is believed whatever the rate: it is a few hundred kilobytes.
constexpr std::int64_t least_reach = 1024;
// Beyond this the 16-bit numbers of the requests would name older packets too.
constexpr std::int64_t most_reach = 32768;
// Far beyond any real stream's count, and far from the limits of the arithmetic.
constexpr std::uint64_t most_counted = std::uint64_t{1} << 48;
// Answers come within a round trip or not at all; these are many round trips of reports.
constexpr std::size_t reports_remembered = 16;
// Beyond two round trips, what a busy sender may take to answer.
constexpr auto answer_grace = 100ms;
// Numbers that differ by less than this are taken to be near each other, whatever the 16 bits have wrapped.
constexpr std::int64_t half_numbers = 32768;

bool has_short_id(int type)
{
    return type == packet_type::short_media || type == packet_type::short_resend;
}

/// A count of the sender's, bounded so that the sums of a few stay exact.
std::int64_t counted(std::uint64_t count)
{
    return static_cast<std::int64_t>(std::min(count, most_counted));
}

}  // namespace

stream_session::stream_session(const context& setup, const terms& agreed)
    : session(setup, agreed.report_id),
      m_terms(agreed),
      m_fec(setup.options.keeps == keep::everything),
      m_last_news(setup.now),
      m_rate_since(setup.now)
{
    if (!agreed.agreed_key.empty())
        m_cipher.emplace(agreed.agreed_key);
    else if (!m_options.payload_key.empty())
        m_cipher.emplace(m_options.payload_key, m_options.payload_cipher);
    if (m_cipher) m_record.cipher = m_cipher->name();
    m_order.start_at(m_options.first_sequence.value_or(0));
}

void stream_session::on_datagram(peer& from, byte_view datagram, time_point now)
{
    const std::uint32_t mask = has_short_id(type_of(datagram)) ? 0xffff : 0xffffffff;
    if ((reader(datagram, 8).u32() ^ from.ssrc) & mask)
        ++m_record.malformed;
    else
        on_packet(datagram, datagram.size(), now);
}

void stream_session::on_packet(byte_view packet, std::size_t size, time_point now)
{
    const int type = type_of(packet);
    if (is_fec(type)) {
        m_meter.count(type, size);
        m_fec_census.note(packet, m_order.end());
        if (m_started) apply(m_fec.add_parity(packet, m_order.end()), now);
        return;
    }
    if ((!is_media(type) && !is_resend(type)) || packet.size() == header_size) {
        ++m_record.malformed;
        return;
    }
    if (!m_started) start(sequence_of(packet), now);
    const std::int64_t sequence = extend_sequence(sequence_of(packet), m_order.end());
    const bool newest = sequence >= m_order.end();
    if (newest) {
        m_last_news = now;
        // An answer to a probe is no reason to probe again.
        if (!is_resend(type)) m_probes = 0;
        note_flow(packet);
    }
    accept(sequence, packet, size, now);
    if (!is_resend(type)) note_rate(now);
    note_arrival(sequence);
    offer_to_fec(sequence, packet, now);
    if (newest && !is_resend(type)) report_to_learn_lead(now);
}

// A session that may be its stream's first is taken to start at 0 where it is seen to start near it. One
// that may continue an earlier session, which the library numbers on from where it was, is not. Elsewhere
// the packets are held until the first answer while the stream flows: its count bounds the start from below,
// and the numbers from there to the first one here are asked for.
void stream_session::start(std::uint16_t first_seen, time_point now)
{
    const bool may_continue = std::ranges::any_of(m_terms.earlier, [&](const session_record* each) {
        // One that got no media through may have used any numbers.
        if (!each->known_end) return true;
        return static_cast<std::uint16_t>(first_seen - *each->known_end) < half_numbers;
    });
    m_may_start_at_zero = m_terms.probably_starts_at_zero && !may_continue;
    const bool from_zero = m_may_start_at_zero && first_seen < near_zero;
    const std::int64_t first = m_options.first_sequence.value_or(from_zero ? 0 : first_seen);
    m_order.start_at(first);
    m_meter.start_at(first);
    m_first = m_arrived_end = first;
    m_started = true;
    m_started_at = now;
    if (from_zero || m_options.first_sequence) {
        m_count_lead = 0;
        m_lead_settled = m_lead_exact = true;
        m_may_start_at_zero = false;
    } else if (answer_places_start()) {
        m_order.hold();
    } else {
        release_unplaced(now);
    }
}

// Where the count tells the media packets apart, its bound is the lead or above it. With FEC among them it is
// overrated, but still shows a first session to have started at 0.
bool stream_session::answer_places_start() const
{
    return m_options.report_interval > 0s && counts_this_path() && (counts_media() || m_may_start_at_zero);
}

// A bound below the lead that was taken to be exact shows that the stream started later than it was taken to.
void stream_session::bound_lead(std::int64_t bound, time_point now)
{
    if (m_lead_exact) {
        if (bound >= *m_count_lead) return;
        m_lead_exact = false;
    }
    if (std::exchange(m_may_start_at_zero, false) && bound >= m_first && m_first <= most_reach) {
        m_count_lead = m_first;
        m_lead_exact = true;
    } else {
        m_count_lead = std::min(m_count_lead.value_or(bound), bound);
    }
    if (m_order.held()) {
        if (m_lead_exact || counts_media())
            place_start(now);
        else
            release_unplaced(now);
    } else if (!m_placed_blindly) {
        m_order.move_start(m_first - asked_head_length());
    } else if (m_lead_exact) {
        // Too late to ask for: the packets after them have gone on. Where the start is known they are lost.
        m_record.lost += static_cast<std::uint64_t>(head_length());
        m_placed_blindly = false;
    }
    count_lost_head();
}

// The sender holds no more than its latency's worth of packets, so only as many as the tail's reach are asked
// for, which bounds the requests that a count can bring: the older ones are lost like those asked for in
// vain.
void stream_session::place_start(time_point now)
{
    if (m_count_lead && *m_count_lead > most_reach)
        m_record.warnings.push_back(
            "the sender counts " + std::to_string(*m_count_lead) +
            " packets before the first one here, more than the " + std::to_string(most_reach) +
            " that are taken for the stream's; only those count as lost, and the start is in doubt");
    const std::int64_t asked_from = m_first - asked_head_length();
    m_order.release(asked_from, now);
    std::vector<std::int64_t> unasked(static_cast<std::size_t>(asked_from - (m_first - head_length())));
    std::iota(unasked.begin(), unasked.end(), m_first - head_length());
    lose_head(unasked);
}

// Where no answer has shown where the stream started, nothing before the first packet here is asked for or
// counted: it may be numbers that no session sent. The start stays in doubt, and the line marked.
void stream_session::release_unplaced(time_point now)
{
    m_order.release(m_first, now);
    m_placed_blindly = true;
}

std::int64_t stream_session::head_length() const
{
    return std::min(m_count_lead.value_or(0), most_reach);
}

std::int64_t stream_session::asked_head_length() const
{
    return std::min(head_length(), tail_reach());
}

bool stream_session::start_is_known() const
{
    if (m_lead_exact) return true;
    return m_count_lead && *m_count_lead <= most_reach && m_first - *m_count_lead == m_lowest_arrived &&
           !m_order.held();
}

void stream_session::note_flow(byte_view packet)
{
    int flow = 0;
    if (has_short_id(type_of(packet)))
        flow = packet[10] & flow_mask;
    else if (packet[header_size] & extension_bytes_mask)
        flow = reader(packet, header_size + 1).u8() & flow_mask;
    m_meter.set_flow(flow);
    m_flow_moves |= flow != 0;
}

void stream_session::offer_to_fec(std::int64_t sequence, byte_view packet, time_point now)
{
    // Keeping sources costs megabytes for each stream, which benchmarks of many plain streams would feel.
    if (!m_terms.expects_fec && m_record.traffic.fec == 0) return;
    const int type = type_of(packet);
    if (!is_resend(type)) return apply(m_fec.add_source(sequence, packet), now);

    // The parity covers the first transmission. A resend differs from it in the type, which can be put back,
    // and carries the flow value of a later moment, which cannot.
    if (m_flow_moves) return;
    bytes original(packet.begin(), packet.end());
    original[1] = (original[1] & 0x80) | (has_short_id(type) ? packet_type::short_media : packet_type::media);
    apply(m_fec.add_source(sequence, original), now);
}

void stream_session::apply(const fec_repair::outcome& repair, time_point now)
{
    m_record.parity_right += repair.parity_right;
    m_record.parity_wrong += repair.parity_wrong;
    for (const bytes& packet : repair.rebuilt) {
        const std::int64_t sequence = extend_sequence(sequence_of(packet), m_order.end());
        if (!m_order.insert(sequence, packet, now)) continue;
        ++m_record.fec_recovered;
        note_arrival(sequence);
    }
}

// A number beyond those that an answer vouched for shows that the sender went on after it counted.
void stream_session::note_arrival(std::int64_t sequence)
{
    m_arrived_end = std::max(m_arrived_end, sequence + 1);
    m_lowest_arrived = std::min(m_lowest_arrived, sequence);
    m_record.arrived_end = m_arrived_end;
    if (m_used_end && sequence >= *m_used_end) m_used_end.reset();
    if (m_vouched_end && sequence >= *m_vouched_end) set_vouched_end(std::nullopt);
}

// The count can only name less than was sent, so the tail that it reveals is asked for on any path. The
// blind probe makes the sender log a warning for each number that it never sent, so it waits until the path
// is seen to lose packets, unless `probe_tail` says that it does. A report in a pause costs nothing, and
// tells whether the stream ended whole even where nothing is asked for.
void stream_session::tick(time_point now, bool probe_tail)
{
    if (m_closed_at) {
        if (!awaits_answers(now)) finish_close();
        return;
    }
    // Without an answer in the latency, the start can no longer be fetched: the stream goes on without it.
    if (m_order.held() && now - m_started_at >= m_terms.latency) release_unplaced(now);
    const bool asks = m_options.request_resends && m_record.request.resends();
    if (asks) reveal_counted_tail(now);
    if (asks) request_missing(now, reorder_time());
    probe_after_pause(now, asks, asks && (probe_tail || seen_loss()));
    give_up(now - m_terms.latency, asks ? m_options.least_requests : 0);
    check_vouch_answered(now);
    if (m_started) m_record.known_end = m_order.end();
    session::tick(now, probe_tail);
}

bool stream_session::counts_media() const
{
    return counts_this_path() && !m_terms.expects_fec && m_record.traffic.fec == 0 &&
           m_record.sender.fec_packets == 0;
}

void stream_session::on_message(peer& from, const control_message& message)
{
    if (!message.is_reply() && message.id == message_id::disconnect) return close(message);
    if (is_stale_answer(message)) return;
    const std::uint64_t answered = m_record.reports_answered;
    session::on_message(from, message);
    if (m_record.reports_answered == answered) return;
    m_newest_answered = message.sequence;
    m_answered_at = message.time;
    note_count(message.sequence, message.time);
}

// The disconnect carries no count, and the answers to the last reports may still be on their way behind it,
// where the path delays them more. So the session ends once they have had their time.
void stream_session::close(const control_message& disconnect)
{
    m_record.disconnect_reason = reader(disconnect.data, 14).u32();
    if (m_closed_at) return;
    m_closed_at = disconnect.time;
    if (!awaits_answers(disconnect.time)) finish_close();
}

// An answer may still vouch where its report left in a pause after the last packet here, or withdraw a vouch
// where it left after the one that vouched.
bool stream_session::awaits_answers(time_point now) const
{
    if (!count_tells_end()) return false;
    return std::ranges::any_of(m_reports_sent, [&](const auto& each) {
        const report_sent& report = each.second;
        const bool telling =
            m_vouched_end ? report.left_at > m_vouched_by : report.in_pause && report.left_at > m_last_news;
        return telling && !left_after_close(report) && now - report.left_at <= answer_time();
    });
}

// A report that left less than a round trip before the disconnect came reached the sender once it had sent
// the disconnect. The shortest round trip measured stands for it: no round trip is shorter.
time_point stream_session::last_to_reach_before_close() const
{
    return *m_closed_at - m_least_round_trip.value_or(0s);
}

bool stream_session::left_after_close(const report_sent& report) const
{
    return report.left_at > last_to_reach_before_close();
}

// A report that reached the sender while it was closing may go unanswered: it stops answering before its
// disconnect leaves, by as much as it takes to answer one.
bool stream_session::met_the_close(const report_sent& report) const
{
    return report.left_at > last_to_reach_before_close() - answer_grace;
}

// A line without the mark vouches for every packet sent by a host that waits `max_latency` after its last
// packet before it closes, as the library asks. So a vouch stands at the end only where the sender counted
// for it within that wait before it sent its disconnect, which puts the count after the last packet; where
// every report that reached the sender after the one that vouched was answered, as each answer vouches again
// or withdraws; and where answers had not stopped for longer than a pause's cadence and an answer's time,
// which would have brought a report to answer. A report that the sender never had to answer, as it came while
// it closed, could not show what it sent. The sender counted a report's way after it left, and the disconnect
// came its way after it left the sender: with the shortest round trip for the two, the time between the count
// and the disconnect is taken no shorter than it was.
void stream_session::finish_close()
{
    if (m_vouched_end) {
        const bool unanswered = std::ranges::any_of(m_reports_sent, [&](const auto& each) {
            return each.second.left_at > m_vouched_by && !met_the_close(each.second);
        });
        const duration counted_before_close = last_to_reach_before_close() - m_vouched_by;
        if (unanswered || *m_closed_at - m_answered_at > pause_cadence() + answer_time() ||
            counted_before_close > m_terms.latency)
            set_vouched_end(std::nullopt);
    }
    end();
}

// A count only grows, so an answer that comes after a newer one's would take the count back: it would reveal
// less, which does no harm, but could vouch for an end that the newer answer showed the sender had passed.
bool stream_session::is_stale_answer(const control_message& message) const
{
    if (!message.is_reply() || message.id != m_terms.report_id || !m_newest_answered) return false;
    return static_cast<std::int32_t>(message.sequence - *m_newest_answered) <= 0;
}

void stream_session::send_report(time_point now)
{
    session::send_report(now);
    const bool quiet = now - m_last_news >= tail_probe_pause;
    m_reports_sent[last_report_number()] = {.end = m_order.end(),
                                            .fec_seen = m_fec_census.distinct(),
                                            .left_at = now,
                                            .while_flowing = m_started && !quiet,
                                            .in_pause = quiet};
    if (m_reports_sent.size() > reports_remembered) m_reports_sent.erase(m_reports_sent.begin());
}

// The numbers before the first one here that never came are lost where the start is known. Elsewhere the
// lead, the least of the answers' bounds, may be overrated by the numbers that the sender had used when it
// answered and that had not come: where those never come either, each number that it adds before the start
// stands for one of them that the count does not reveal at the end, so that the sum stays true. So those
// before the start are counted once an answer to a report that left in a pause after the last packet here
// has bounded the lead, and again as each later bound moves the start.
void stream_session::give_up(time_point deadline, int least_requests)
{
    std::vector<std::int64_t> numbers;
    if (m_order.give_up(deadline, least_requests, &numbers) == 0) return;
    const auto head_end = std::ranges::lower_bound(numbers, m_first);
    m_record.lost += static_cast<std::uint64_t>(numbers.end() - head_end);
    lose_head({numbers.begin(), head_end});
}

void stream_session::lose_head(std::span<const std::int64_t> numbers)
{
    if (numbers.empty()) return;
    if (m_lead_exact) {
        m_record.lost += numbers.size();
        return;
    }
    m_head_given_up.insert(m_head_given_up.end(), numbers.begin(), numbers.end());
    count_lost_head();
}

void stream_session::count_lost_head()
{
    if (m_head_given_up.empty() || m_lead_exact) return;
    const std::uint64_t counted = m_counted_in_pause > m_last_news ? head_given_up_since_start() : 0;
    m_record.lost = m_record.lost - m_head_counted + counted;
    m_head_counted = counted;
}

std::uint64_t stream_session::head_given_up_since_start() const
{
    const std::int64_t start = m_first - head_length();
    return static_cast<std::uint64_t>(
        std::ranges::count_if(m_head_given_up, [&](std::int64_t each) { return each >= start; }));
}

void stream_session::end()
{
    if (m_record.ended) return;
    if (m_order.held()) release_unplaced(m_last_news);
    give_up(time_point::max(), 0);
    if (const std::uint64_t doubtful = head_given_up_since_start() - m_head_counted; doubtful > 0) {
        set_vouched_end(std::nullopt);
        m_record.warnings.push_back(std::to_string(doubtful) +
                                    " numbers before the first one here never came, and no answer showed "
                                    "that the sender had used them: they are not counted as lost");
    }
    // What the count shows was sent and never came is lost like any other packet. A count beyond reach
    // names a tail that could not have been repaired: as much of it as is within reach counts as lost.
    if (const std::optional<std::int64_t> counted = raw_counted_end()) {
        const std::int64_t reach = m_order.end() + tail_reach();
        check_reach(*counted);
        m_order.reveal(std::min(*counted, reach), m_last_news);
    }
    session::end();
    if (m_started) m_record.known_end = m_order.end();
}

// Every datagram that went out is among the packets, and every request answered among the resent, whether
// its resend went out or not; so without FEC, packets less resent is the media packets sent, or fewer. With
// FEC nothing bounds from above the FEC packets among them, padding's repeats included, so that no number
// that this gives is known to have been sent: only a session that `counts_media` asks for it.
std::int64_t stream_session::media_sent() const
{
    const sender_statistics& sent = m_record.sender;
    return counted(sent.packets) - counted(sent.resent);
}

// Each media number was taken by a first transmission that went out, failed or was held back. The resends
// that were answered and did not go out failed or were held back too. And each FEC packet that had come when
// the report left went out before the count, once or more: counted once, it bounds them from below whether
// padding sent it again or a relay duplicated it.
std::int64_t stream_session::most_numbers_used(const report_sent& report) const
{
    const sender_statistics& sent = m_record.sender;
    return counted(sent.packets) - counted(sent.resent) + counted(sent.failed) + counted(sent.held_media) +
           counted(sent.held_resends) - counted(report.fec_seen);
}

// The count runs ahead of this session's numbers by what the sender sent before them: first packets that were
// lost before the start was seen, or a connection to another receiver. Each answer bounds that lead from
// above. Every packet that had come when the report left was sent before the sender counted, so the count
// less the numbers seen by then is at least the lead. Those that came after it are left out, because they may
// have left after the count: the sender counts under its lock and sends the answer once it has let the lock
// go, and a media packet sent in between can reach us first. A packet that was lost or is still on its way
// only makes a bound larger. So the least bound is the lead or above it, and the counted end can only fall
// short: the receiver then asks for less than was sent, never for a number that was not.
// An answer to a report that left in a pause is overrated by a tail lost before it, which it cannot reveal
// then, and which makes the head before the first packet here look longer by as much. But where its bound
// makes the start the lowest number here, both are exact: the start is no later than that, and the tail had
// all come.
void stream_session::note_count(std::uint32_t answered_report, time_point now)
{
    const auto report = m_reports_sent.find(answered_report);
    if (report == m_reports_sent.end()) return;
    const report_sent sent = report->second;
    m_reports_sent.erase(report);
    if (sent.in_pause) m_counted_in_pause = std::max(m_counted_in_pause, sent.left_at);
    if (!m_started) return check_end(sent);
    // The lead that this bound leaves may make the start the lowest number here: then the answer vouches too.
    bound_lead(std::max<std::int64_t>(0, m_first + media_sent() - sent.end), now);
    check_end(sent);
    // With nothing come in the meantime, no packet can have overtaken the answer.
    if (sent.while_flowing) m_lead_settled |= m_order.end() == sent.end;
}

// A checked tail says this: every media number that the sender had used when it answered the newest report
// answered is here or known to be missing, and no report that left later has had its time to be answered.
// A number used after that count and lost goes unseen only where the sender closed before a report could be
// answered after it. That takes three things:
// - The answer to a report that left once the stream had gone quiet bounds from above the numbers that the
//   sender had used, and each of them is here or known to be missing. The bound is overrated, never
//   underrated, so that a later number that comes shows the sender went on. Where the lead was learnt it may
//   be overrated, and the bound underrated with it: only a lead known from the start will do.
// - Each later answer does the same, or withdraws the vouch; an answer that overtakes a newer one is passed
//   over.
// - Each later report that has had its time to be answered has been: a lost answer may have shown that the
//   sender went on, with packets lost that nothing else shows. Reports that left within an answer's time of
//   the end are excused, as the sender may have closed before it could answer.
void stream_session::check_end(const report_sent& report)
{
    const std::optional<std::int64_t> lead = exact_lead();
    if (!report.in_pause || !lead || !counts_this_path() || m_count_beyond_reach) {
        m_used_end.reset();
        return set_vouched_end(std::nullopt);
    }
    const std::int64_t first = m_started ? m_first : m_options.first_sequence.value_or(0);
    const std::int64_t used_end = first + most_numbers_used(report) - *lead;
    std::int64_t known_end = m_order.end();
    if (const std::optional<std::int64_t> counted = counted_end();
        counted && *counted - m_order.end() <= tail_reach())
        known_end = std::max(known_end, *counted);
    const bool vouched = m_arrived_end <= used_end && used_end <= known_end;
    m_used_end = used_end;
    set_vouched_end(vouched ? std::optional(used_end) : std::nullopt, report.left_at);
}

void stream_session::set_vouched_end(std::optional<std::int64_t> end, time_point by_report)
{
    m_vouched_end = end;
    m_vouched_by = by_report;
    m_record.tail_checked = end.has_value();
}

void stream_session::check_vouch_answered(time_point now)
{
    if (!m_vouched_end) return;
    const bool unanswered = std::ranges::any_of(m_reports_sent, [&](const auto& each) {
        return each.second.left_at > m_vouched_by && now - each.second.left_at > answer_time();
    });
    if (unanswered) set_vouched_end(std::nullopt);
}

duration stream_session::pause_cadence() const
{
    return tail_probe_pause + m_round_trip;
}

duration stream_session::answer_time() const
{
    return 2 * m_round_trip + answer_grace;
}

std::optional<std::int64_t> stream_session::exact_lead() const
{
    if (m_started) return start_is_known() ? m_count_lead : std::nullopt;
    // A stream that has not started yet would be taken to start where it is known to start.
    if (m_options.first_sequence || m_terms.probably_starts_at_zero) return 0;
    return std::nullopt;
}

bool stream_session::count_tells_end() const
{
    return m_options.report_interval > 0s && counts_this_path() && (counts_media() || exact_lead());
}

// A report that leaves just after a packet came is most often answered before the next one comes, which
// makes its bound the lead itself unless a packet was lost just then. Until such an answer has come, the
// stream's packets bring a report at most every 100 ms.
void stream_session::report_to_learn_lead(time_point now)
{
    // The first packet here is held until an answer places the start: its report leaves at once.
    if (m_order.held() && m_reported_at < m_started_at) return send_report(now);
    if (m_lead_settled || !counts_media() || m_options.report_interval <= 0s) return;
    if (now - m_reported_at >= learning_report_interval) send_report(now);
}

std::optional<std::int64_t> stream_session::counted_end() const
{
    if (m_count_beyond_reach) return std::nullopt;
    return raw_counted_end();
}

std::optional<std::int64_t> stream_session::raw_counted_end() const
{
    if (!m_count_lead || !counts_media()) return std::nullopt;
    return m_first + media_sent() - *m_count_lead;
}

// The sender keeps the packets of about one latency for resends, so a longer tail cannot come back whole.
// Where the rate is not yet known, or slow, a tail of `least_reach` is still believed.
std::int64_t stream_session::tail_reach() const
{
    const double held = m_peak_packet_rate * std::chrono::duration<double>(m_terms.latency).count();
    return std::clamp(static_cast<std::int64_t>(held), least_reach, most_reach);
}

// A broken or hostile sender can name any count. One beyond reach is not believed, and as the sender's
// counts are all suspect after it, none is.
bool stream_session::check_reach(std::int64_t end)
{
    const std::int64_t tail = end - m_order.end();
    if (tail <= tail_reach()) return !m_count_beyond_reach;
    set_vouched_end(std::nullopt);
    if (!m_count_beyond_reach)
        m_record.warnings.push_back("the sender counts " + std::to_string(tail) +
                                    " packets beyond the newest here, more than the " +
                                    std::to_string(tail_reach()) +
                                    " that its latency holds; its counts are no longer believed, and the "
                                    "tail counts as lost");
    m_count_beyond_reach = true;
    return false;
}

void stream_session::note_rate(time_point now)
{
    const duration stretch = now - m_rate_since;
    if (stretch < rate_window) return;
    const auto come = static_cast<double>(m_record.traffic.media - m_rate_from);
    m_peak_packet_rate = std::max(m_peak_packet_rate, come / std::chrono::duration<double>(stretch).count());
    m_rate_since = now;
    m_rate_from = m_record.traffic.media;
}

// No later packet shows that the last ones were lost, but the sender's count does. Less its lead the count
// is never high; it is low when sends failed or the lead is overrated.
void stream_session::reveal_counted_tail(time_point now)
{
    if (const std::optional<std::int64_t> end = counted_end(); end && check_reach(*end))
        m_order.reveal(*end, now);
}

bool stream_session::seen_loss() const
{
    return m_record.requests > 0 || m_record.fec_recovered > 0 || m_record.lost > 0;
}

// A stream that pauses may have lost its last packets. Where the sender's count can tell, a report has it
// taken afresh each pause's length for as long as the pause lasts: each answer reveals the tail or vouches
// that there is none, so that a packet that leaves in the pause is found once the sender has answered after
// it. Elsewhere, or where the answer leaves the end in doubt, the receiver asks for the next few numbers, and
// the sender logs a warning for each one that it never sent; so it asks only a few times in a pause, and only
// when asked to probe blindly.
// Where the answer bounds the numbers used, it asks for none beyond the bound. Where FEC packets come more
// than once, padding or a relay sends them again, and the bound takes in every repeat that did not come: it
// then lies so far off that a probe would mostly ask for numbers never sent, so it asks only within reach.
void stream_session::probe_after_pause(time_point now, bool asks, bool blindly)
{
    const duration pause = pause_cadence();
    if (now - m_last_news < pause || now - m_probed_at < pause) return;
    const bool tells = count_tells_end();
    if (tells) {
        m_probed_at = now;
        send_report(now);
    }
    if (m_vouched_end || !asks) return;
    if (tells && m_counted_in_pause - m_last_news < tail_probe_pause) return;
    const bool counting = counts_media() && m_options.report_interval > 0s;
    if (counting && (counted_end() || (!m_started && media_sent() == 0))) return;
    if (!blindly || m_probes >= tail_probes) return;

    const std::int64_t reach = m_order.end() + std::int64_t{tail_probe_size};
    const std::int64_t bound = m_used_end.value_or(std::numeric_limits<std::int64_t>::max());
    if (m_fec_census.repeated() && bound > reach) return;
    const std::int64_t probe_end = std::min(reach, bound);
    if (probe_end <= m_order.end()) return;
    m_probed_at = now;
    ++m_probes;
    std::vector<std::int64_t> tail(static_cast<std::size_t>(probe_end - m_order.end()));
    std::iota(tail.begin(), tail.end(), m_order.end());
    send_request(tail);
}

void stream_session::send_request(std::span<const std::int64_t> sequences)
{
    const peer* path = request_path();
    if (!path) return;
    writer out = request_header(path->ssrc, sequences.size());
    for (const std::int64_t sequence : sequences) out.u16(sequence);
    path->send(out.data());
}

void stream_session::deliver(std::int64_t sequence, byte_view packet)
{
    reader in(packet, header_size);
    const std::uint8_t flags = in.u8();
    const std::uint8_t extension = reader(in.take(flags & extension_bytes_mask)).u8();
    packet_record seen{.sequence = sequence,
                       .timestamp = timestamp_of(packet),
                       .index = m_record.request.multiplexed() ? extension >> 3 & 7 : 0,
                       .compressed = (flags & compressed_bit) != 0,
                       .encrypted = (flags & encrypted_bit) != 0};
    ++(seen.encrypted ? m_record.encrypted_payloads : m_record.clear_payloads);
    const std::uint64_t nonce = seen.encrypted ? in.number(nonce_size) : 0;
    byte_view payload = in.rest();
    bool restored = in.ok() && (!seen.encrypted || m_cipher);

    if (restored && seen.encrypted) {
        m_decrypted.assign(payload.begin(), payload.end());
        m_cipher->apply(nonce, m_decrypted);
        payload = m_decrypted;
    }
    if (restored && seen.compressed) {
        restored = decompress(payload, m_decompressed);
        payload = m_decompressed;
    }
    if (!restored) {
        ++m_record.malformed;
        return;
    }
    seen.size = payload.size();
    if (m_options.keeps == keep::everything) m_record.packets.push_back(seen);
    keep_payload(seen.index, payload);
}

}  // namespace vemo::rig
