// The promise of a stream session's line, tried on many seeded scenarios: a model sender that numbers,
// stores, resends, counts and closes as the library does, over paths that lose, delay and reorder each kind
// of datagram, with outages at the head and the tail, pauses, late answers and sessions opened again.

#include "support/rig/stream_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

namespace vemo::rig {
namespace {

using ms = std::chrono::milliseconds;

// Time is simulated: the model jumps from event to event and from tick to tick, and never sleeps.
constexpr auto tick_interval = 2ms;
// A session whose disconnects are all lost still ends after this much silence, without which a run
// would not finish. It is longer than the sender's own time-out, so the sender gives up first.
constexpr auto gone_after = 4s;
/// The library gives a session up after this much silence, and opens another once the server answers.
constexpr auto sender_timeout = 2500ms;
// At a loss of 0.3, all five are lost in about 0.24 % of the cases.
constexpr int disconnects = 5;

// A stretch of time in which nothing that leaves gets through, in either direction.
struct outage {
    duration from;  ///< After the first media packet.
    duration length;
};

// Everything that sets one run apart from another. The seed alone is enough to make it again with
// make_scenario, and describe puts it into words for a failure.
struct scenario {
    std::uint32_t seed = 0;
    int packets = 0;
    duration interval{};
    duration latency{};
    duration store_time{};  ///< How long the sender keeps a packet for resends.
    duration one_way{};
    duration jitter{};
    // The chance of each single datagram to be lost, drawn anew every time.
    double loss_to_server = 0;
    double loss_to_sender = 0;
    std::vector<outage> outages;
    int pause_before = -1;  ///< The packet that comes after the pause.
    duration pause{};
    double late_share = 0;  ///< Of the answers, which come this much later still.
    duration lateness{};
    duration wait_before_close{};
    duration closing{};    ///< The sender answers nothing for this long before its disconnects leave.
    bool reopens = false;  ///< One outage is long enough that the sender gives the session up.

    std::string describe() const
    {
        std::ostringstream out;
        // Cuts to whole milliseconds, so a one-way time of 500 us is printed as 0 ms.
        const auto count = [](duration time) { return std::chrono::duration_cast<ms>(time).count(); };
        out << "seed " << seed << ": " << packets << " packets every " << count(interval) << " ms, latency "
            << count(latency) << " ms, stored " << count(store_time) << " ms, " << count(one_way)
            << " ms each way + " << count(jitter) << " ms jitter, loss " << loss_to_server
            << " to the server and " << loss_to_sender << " back";
        for (const outage& each : outages)
            out << ", outage at " << count(each.from) << " ms for " << count(each.length) << " ms";
        if (pause_before >= 0) out << ", a pause of " << count(pause) << " ms before packet " << pause_before;
        if (late_share > 0) out << ", " << late_share << " of the answers " << count(lateness) << " ms late";
        out << ", closes " << count(wait_before_close) << " ms after the last packet";
        if (closing > 0s) out << " and takes " << count(closing) << " ms to";
        if (reopens) out << ", reopens";
        return out.str();
    }
};

// Draws every value from one generator in a fixed order. Adding, removing or moving a draw changes
// what follows it for each seed, and so the scenario that a reported seed stands for. The standard
// leaves the results of the distributions to the library, so a seed may mean another scenario on
// another platform.
scenario make_scenario(std::uint32_t seed)
{
    std::mt19937 random(seed);
    const auto chance = [&](double share) { return std::uniform_real_distribution<>(0, 1)(random) < share; };
    const auto between = [&](duration low, duration high) {
        return duration(std::uniform_int_distribution<duration::rep>(low.count(), high.count())(random));
    };
    const auto pick = [&](std::initializer_list<duration> choices) {
        return *(choices.begin() + std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random));
    };
    scenario made{.seed = seed};
    made.packets = std::uniform_int_distribution(20, 300)(random);
    made.interval = between(2ms, 40ms);
    made.latency = pick({120ms, 250ms, 500ms, 1000ms, 2000ms});
    // From one to two latencies: with 250 ms, packets are kept for 250 to 500 ms.
    made.store_time = made.latency + between(0ms, made.latency);
    made.one_way = between(500us, 150ms);
    // At most a quarter of the way plus 1 ms, so 100 ms each way has up to 26 ms of jitter. As
    // packets may be only 2 ms apart, they can overtake each other.
    made.jitter = chance(0.3) ? between(0ms, made.one_way / 4 + 1ms) : 0ms;
    made.loss_to_server = chance(0.3) ? 0 : std::uniform_real_distribution<>(0, 0.3)(random);
    made.loss_to_sender = chance(0.3) ? 0 : std::uniform_real_distribution<>(0, 0.3)(random);
    const duration length = made.interval * made.packets;
    // An outage at the head starts with the first media packet, which is therefore lost.
    if (chance(0.25)) made.outages.push_back({.from = 0s, .length = between(50ms, 3s)});
    // An outage at the tail starts in the last three tenths: for 100 packets every 10 ms, between
    // 700 and 1000 ms. A pause is not counted in that length.
    if (chance(0.2))
        made.outages.push_back({.from = between(length * 7 / 10, length), .length = between(50ms, 2s)});
    // At least 100 ms longer than the sender's time-out. The sender notices the silence only when
    // it has a packet to send, so a stream that runs out first keeps its one session in spite of
    // this flag.
    if (chance(0.2)) {
        made.reopens = true;
        made.outages.push_back(
            {.from = between(length / 5, length * 4 / 5), .length = sender_timeout + between(100ms, 2s)});
    }
    if (chance(0.3)) {
        // Often the last packet is left alone behind the pause, where no later packet can reveal
        // its loss.
        made.pause_before =
            chance(0.4) ? made.packets - 1 : std::uniform_int_distribution(1, made.packets - 1)(random);
        made.pause = between(100ms, 2s);
    }
    if (chance(0.2)) {
        made.late_share = 0.3;
        made.lateness = between(10ms, 3 * made.one_way + 300ms);
    }
    // Some of these are shorter than the latency, 1500 ms too when the latency is 2000 ms. For
    // such runs judge does not require every missing packet to be counted.
    made.wait_before_close = pick({0ms, made.latency, made.latency + 2 * made.one_way + 100ms, 1500ms});
    made.closing = chance(0.5) ? between(0ms, 30ms) : 0ms;
    return made;
}

/// What one session of the stream did at each end.
struct session_truth {
    // Holds packets that were lost on the way too, but not the numbers used up while no session
    // was connected.
    std::set<std::int64_t> sent;  ///< First transmissions.
};

// Runs one scenario with a simulated sender and path against real stream sessions. Everything that
// happens is an event in m_events, and the sessions' timers run between events. The entries of
// m_sending, m_truth, m_records, m_peers and m_sessions with the same index belong to the same
// session. Events capture this, so a model must stay where it is while it runs.
class model {
public:
    // The seed is altered so that the path does not draw the same numbers that made the scenario.
    explicit model(const scenario& setup) : m_setup(setup), m_random(setup.seed ^ 0x5eed) {}

    void run()
    {
        time_point last_action = m_now;
        for (int i = 0; i < m_setup.packets; ++i) {
            duration at = m_setup.interval * i;
            // The pause shifts the packet after it and all later ones, so their spacing stays as
            // it was.
            if (m_setup.pause_before >= 0 && i >= m_setup.pause_before) at += m_setup.pause;
            schedule(m_start + at, [this, i] { hand_over(i); });
            last_action = std::max(last_action, m_start + at);
        }
        // Scheduled after the packets on purpose: with a wait of 0 the last packet and the close
        // fall on the same moment, and a multimap keeps equal keys in the order they were added.
        schedule(last_action + m_setup.wait_before_close, [this] { close(); });
        open_session();
        for (time_point next_tick = m_now; !finished();) {
            // Events due at the moment of a tick run before it.
            if (!m_events.empty() && m_events.begin()->first <= next_tick) {
                // The event is taken out of the map before it runs, as it may schedule others.
                auto event = m_events.extract(m_events.begin());
                m_now = event.key();
                event.mapped()();
                continue;
            }
            m_now = next_tick;
            for (std::size_t i = 0; i < m_sessions.size(); ++i)
                if (!m_records[i].ended) m_sessions[i].session->tick(m_now, false);
            next_tick += tick_interval;
        }
    }

    /// Checks what each session's line promises, and says what broke it.
    std::string judge() const
    {
        std::ostringstream out;
        for (std::size_t index = 0; index < m_sessions.size(); ++index) {
            const session_record& seen = m_records[index];
            const std::set<std::int64_t>& sent = m_truth[index].sent;
            std::set<std::int64_t> stored;
            // A set, so a packet that was stored twice counts once and cannot hide a missing one.
            for (const packet_record& each : seen.packets) stored.insert(each.sequence);
            std::uint64_t missing = 0;
            for (const std::int64_t each : sent) missing += !stored.contains(each);
            const auto line = [&] {
                out << "session " << index << ": sent " << sent.size() << ", stored " << stored.size()
                    << ", missing " << missing << ", lost " << seen.lost
                    << (seen.tail_checked ? "" : " tail=unchecked") << (seen.ended ? "" : " (not ended)")
                    << "; ";
            };
            // The wire carries only 16 bits of a number, so a wrongly restored one would show up
            // here.
            for (const std::int64_t each : stored)
                if (!sent.contains(each)) line(), out << "stores " << each << ", never sent\n";
            if (!seen.ended) line(), out << "never ends\n";
            // The line vouches for a host that waits its latency after its last packet before it closes.
            if (m_setup.wait_before_close >= m_setup.latency && seen.tail_checked && missing > seen.lost)
                line(), out << "unmarked, yet not all counted\n";
            // This holds however soon the host closes. With 100 sent and 97 stored, 3 are missing:
            // a count of 4 fails here, and a count of 2 fails above if the tail is marked as
            // checked.
            if (seen.lost > missing) line(), out << "counts more lost than are missing\n";
        }
        return out.str();
    }

    bool whole() const
    {
        for (std::size_t index = 0; index < m_sessions.size(); ++index) {
            std::set<std::int64_t> stored;
            for (const packet_record& each : m_records[index].packets) stored.insert(each.sequence);
            for (const std::int64_t each : m_truth[index].sent)
                if (!stored.contains(each)) return false;
        }
        return true;
    }

    bool checked() const
    {
        return std::ranges::all_of(m_records, [](const session_record& each) { return each.tail_checked; });
    }

    std::size_t sessions() const { return m_sessions.size(); }
    /// Whether the last session, opened again after an outage, got every packet sent in it, and is checked.
    std::pair<bool, bool> reopened_whole_and_checked() const
    {
        // Relies on run having been called, which opens at least one session; otherwise the index
        // would wrap around.
        const std::size_t last = m_sessions.size() - 1;
        std::set<std::int64_t> stored;
        for (const packet_record& each : m_records[last].packets) stored.insert(each.sequence);
        // A session may open after the last packet was handed over. With nothing sent, all_of
        // would be true, so such a session is ruled out first.
        const bool whole =
            !m_truth[last].sent.empty() &&
            std::ranges::all_of(m_truth[last].sent, [&](std::int64_t each) { return stored.contains(each); });
        // The second value can be true only if the first is, so the checked ones are a share of
        // the whole ones.
        return {whole, whole && m_records[last].tail_checked};
    }

private:
    /// The sender's side of one session.
    struct sending {
        std::uint32_t ssrc = 0;
        // First transmissions and resends together, including those lost on the way.
        std::uint64_t packets = 0;
        std::uint64_t resent = 0;
        std::uint64_t not_stored = 0;
        // When each packet was first handed over; a resend does not renew it.
        std::map<std::int64_t, time_point> store;
        // Once set, the sender takes no notice of what arrives from the server.
        bool closed = false;
        // When anything from the server last arrived; the sender's time-out runs from here.
        time_point heard{};
    };
    struct receiving {
        peer* from = nullptr;
        std::unique_ptr<stream_session> session;
    };

    void schedule(time_point at, std::function<void()> action) { m_events.emplace(at, std::move(action)); }

    bool finished() const
    {
        // Until the host closes, a new session may still be opened, even if all so far have ended.
        if (!m_closed) return false;
        return std::ranges::all_of(m_records, [](const session_record& each) { return each.ended; });
    }

    bool in_outage(time_point at) const
    {
        // Outages are placed relative to the first media packet, so there are none before it.
        if (!m_first_media) return false;
        return std::ranges::any_of(m_setup.outages, [&](const outage& each) {
            const time_point from = *m_first_media + each.from;
            return at >= from && at < from + each.length;
        });
    }

    /// When a datagram that leaves now arrives, if it does.
    std::optional<time_point> travel(bool to_server, bool late = false)
    {
        // Only the moment of departure counts: a datagram already under way when an outage starts
        // still arrives.
        if (in_outage(m_now)) return std::nullopt;
        if (std::uniform_real_distribution<>(0, 1)(m_random) <
            (to_server ? m_setup.loss_to_server : m_setup.loss_to_sender))
            return std::nullopt;
        duration delay = m_setup.one_way;
        // Each datagram draws its own jitter, which is what lets a later one arrive first.
        if (m_setup.jitter > 0s)
            delay +=
                duration(std::uniform_int_distribution<duration::rep>(0, m_setup.jitter.count())(m_random));
        if (late) delay += m_setup.lateness;
        return m_now + delay;
    }

    void open_session()
    {
        const std::size_t index = m_sending.size();
        // The silence is counted from the opening, so a new session is not given up before the
        // server could answer.
        m_sending.push_back({.ssrc = 0x1000u + static_cast<std::uint32_t>(index), .heard = m_now});
        m_truth.emplace_back();
        session_record& record = m_records.emplace_back();
        peer& from = m_peers.emplace_back();
        from.ssrc = m_sending.back().ssrc;
        from.last_heard = m_now;
        // Captures the index and not the entry, since m_sending may move its entries when it
        // grows.
        from.transmit = [this, index](byte_view datagram) { from_server(index, datagram); };
        std::vector<const session_record*> earlier;
        for (std::size_t i = 0; i < index; ++i) earlier.push_back(&m_records[i]);
        // As the server does: the old session of a sender that connects anew ends.
        for (const receiving& each : m_sessions) each.session->leave(*each.from);
        m_sessions.push_back(
            {.from = &from,
             .session = std::make_unique<stream_session>(
                 session::context{.options = m_options, .record = record, .sender = from, .now = m_now},
                 stream_session::terms{
                     .latency = m_setup.latency, .probably_starts_at_zero = true, .earlier = earlier})});
        m_connected = true;
    }

    sending& current() { return m_sending.back(); }

    void hand_over(int)
    {
        // The number is used up whether or not the packet is sent, so a reopened session starts
        // beyond a gap that was never sent.
        const std::int64_t number = m_next_number++;
        if (!m_connected) {
            // The payloads that the host sends while no session is connected leave a gap in the numbers.
            give_up_or_reconnect();
            return;
        }
        if (!m_first_media) m_first_media = m_now;
        sending& out = current();
        // Only scenarios meant to reopen give up; in others even an outage of 3 s leaves the
        // session in place. The packet that finds the time-out expired is not sent either.
        if (m_setup.reopens && m_now - out.heard >= sender_timeout) {
            out.closed = true;
            m_connected = false;
            give_up_or_reconnect();
            return;
        }
        // Stored and counted before the path decides its fate, so that a lost packet can be resent
        // and shows in the sender's count.
        out.store[number] = m_now;
        ++out.packets;
        m_truth.back().sent.insert(number);
        send_media(m_sending.size() - 1, number, packet_type::media);
    }

    /// A sender without a session connects again once the server can hear it.
    void give_up_or_reconnect()
    {
        // Each packet handed over while disconnected comes here, but only one chain of retries may
        // run.
        if (m_reconnecting) return;
        m_reconnecting = true;
        retry_connect();
    }

    void retry_connect()
    {
        // A host that has closed opens nothing more.
        if (m_closed) return;
        if (!in_outage(m_now)) {
            m_reconnecting = false;
            return open_session();
        }
        // The sender tries again every 200 ms, so a session opens up to that long after the outage
        // ends.
        schedule(m_now + 200ms, [this] { retry_connect(); });
    }

    void send_media(std::size_t index, std::int64_t number, int type)
    {
        const auto arrival = travel(true);
        if (!arrival) return;
        const bytes packet = writer()
                                 .u8(0x80)
                                 .u8(static_cast<std::uint8_t>(type))
                                 .u16(static_cast<std::uint16_t>(number))
                                 .u32(static_cast<std::uint32_t>(number * 900))
                                 .u32(m_sending[index].ssrc)
                                 .u8(0)
                                 .raw(bytes(16, 0x47))
                                 .data();
        schedule(*arrival, [this, index, packet] {
            // Looked up on arrival, as the session may have ended while the packet was under way.
            if (m_records[index].ended) return;
            peer& from = m_peers[index];
            // The model stands in for the server here: the session reads this time to tell whether
            // its sender is gone.
            from.last_heard = m_now;
            m_sessions[index].session->on_datagram(from, packet, m_now);
        });
    }

    /// A request or a report that the session sends.
    void from_server(std::size_t index, byte_view datagram)
    {
        // Matches the header that request_header writes, which is 16 bytes long with the type in
        // the second. Anything else is taken for a report.
        const bool request = datagram.size() >= 16 && datagram[1] == packet_type::resend;
        // Read while the report is leaving, before a later one moves the number on. The answer
        // carries it back, so that the session times it from the right report.
        const std::uint32_t report = m_peers[index].control.last_sequence();
        const bool late = !request && std::uniform_real_distribution<>(0, 1)(m_random) < m_setup.late_share;
        const auto arrival = travel(false);
        if (!arrival) return;
        // A copy, since the view need not last until the datagram arrives.
        const bytes data(datagram.begin(), datagram.end());
        schedule(*arrival, [this, index, request, report, late, data] {
            sending& out = m_sending[index];
            if (out.closed) return;
            out.heard = m_now;
            if (request) return answer_request(index, data);
            answer_report(index, report, late);
        });
    }

    void answer_request(std::size_t index, byte_view request)
    {
        sending& out = m_sending[index];
        // The count follows 12 bytes of header, and the field after it is skipped.
        reader in(request, 12);
        const std::uint16_t count = in.u16();
        in.u16();
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint16_t low = in.u16();
            // The nearest number with these 16 bits.
            const std::int64_t number = m_next_number - static_cast<std::uint16_t>(m_next_number - low);
            // With 100 as the next number, 97 on the wire gives 100 - 3 = 97. The value 65535
            // gives 100 - 101 = -1, which is not in the store and so counts as not stored.
            const auto stored = out.store.find(number);
            if (stored == out.store.end() || m_now - stored->second > m_setup.store_time) {
                ++out.not_stored;
                continue;
            }
            // A resend raises both counts, so the first transmissions are the difference between
            // the two.
            ++out.packets;
            ++out.resent;
            send_media(index, number, packet_type::resend);
        }
    }

    void answer_report(std::size_t index, std::uint32_t report, bool late)
    {
        // The figures are those of the moment when the report reaches the sender, so a late answer
        // brings old ones.
        const sending& out = m_sending[index];
        const writer sent = writer()
                                .u64(out.packets)
                                .u64(out.packets * 200)
                                .u64(0)
                                .u32(0)
                                .u32(0)
                                .u32(0)
                                .u32(0)
                                .u32(0)
                                .u64(0)
                                .u64(0)
                                .u64(0);
        const writer resends = writer().u64(out.resent).u64(out.not_stored).u64(0);
        const bytes body =
            writer().raw(bytes(16, 0)).block(sent).block(resends).block(writer().u64(0)).u8(0).data();
        const auto arrival = travel(true, late);
        if (!arrival) return;
        schedule(*arrival, [this, index, report, body] {
            if (m_records[index].ended) return;
            // An answer is a sign of life too, which keeps a session going through a pause without
            // media.
            m_peers[index].last_heard = m_now;
            m_sessions[index].session->on_message(m_peers[index], {.time = m_now,
                                                                   .kind = message_kind::reply,
                                                                   .sequence = report,
                                                                   .id = message_id::report,
                                                                   .data = body});
        });
    }

    void close()
    {
        m_closed = true;
        // With no session connected nobody is told; the last session then ends by its own silence
        // timer, if it has not ended already.
        if (!m_connected) return;
        const std::size_t index = m_sending.size() - 1;
        // Closed before the disconnects leave, so requests and reports that arrive in between go
        // unanswered.
        m_sending[index].closed = true;
        schedule(m_now + m_setup.closing, [this, index] { send_disconnects(index); });
    }

    void send_disconnects(std::size_t index)
    {
        // All leave at the same moment but are lost or delayed separately. The first to arrive
        // ends the session and the others are then ignored; an outage at that moment takes them
        // all.
        for (int i = 0; i < disconnects; ++i) {
            const auto arrival = travel(true);
            if (!arrival) continue;
            schedule(*arrival, [this, index, i] {
                if (m_records[index].ended) return;
                m_peers[index].last_heard = m_now;
                m_sessions[index].session->on_message(m_peers[index],
                                                      {.time = m_now,
                                                       .kind = message_kind::notice,
                                                       .sequence = 1000u + static_cast<std::uint32_t>(i),
                                                       .id = message_id::disconnect,
                                                       .data = make_disconnect(disconnect_reason::stopped)});
            });
        }
    }

    const scenario m_setup;
    std::mt19937 m_random;
    receiver_options m_options{.keeps = keep::everything, .gone_after = gone_after};
    // Only differences from this time matter, so a seed runs the same way whenever it is started.
    time_point m_start = clock::now();
    time_point m_now = m_start;
    std::multimap<time_point, std::function<void()>> m_events;
    std::optional<time_point> m_first_media;

    std::int64_t m_next_number = 0;
    bool m_connected = false;
    bool m_reconnecting = false;
    bool m_closed = false;
    std::vector<sending> m_sending;
    std::vector<session_truth> m_truth;

    // Deques, because sessions hold references to their record and peer while more are added at
    // the end. Both are declared before m_sessions and so are destroyed after it.
    std::deque<session_record> m_records;
    std::deque<peer> m_peers;
    std::vector<receiving> m_sessions;
};

// Without the mark, every packet that the sender sent is stored or counted as lost; the count never holds
// more than are missing; and most whole streams are checked.
TEST(rig_stream_judge, keeps_the_promise_of_its_line_in_every_scenario)
{
    constexpr std::uint32_t scenarios = 3000;
    int whole = 0;
    int whole_and_checked = 0;
    int reopened = 0;
    int reopened_checked = 0;
    int failures = 0;
    // Stops after five failed scenarios, in which case the totals below cover only the seeds tried
    // so far.
    for (std::uint32_t seed = 1; seed <= scenarios && failures < 5; ++seed) {
        const scenario setup = make_scenario(seed);
        model run(setup);
        run.run();
        if (const std::string broken = run.judge(); !broken.empty()) {
            ADD_FAILURE() << setup.describe() << "\n" << broken;
            ++failures;
        }
        // Streams of several sessions are left out here, and the last session of each is counted
        // separately below.
        if (run.whole() && run.sessions() == 1) {
            ++whole;
            whole_and_checked += run.checked();
        }
        // Left out if the host closes before its latency has passed, as the promise does not cover
        // that.
        if (run.sessions() > 1 && setup.wait_before_close >= setup.latency) {
            const auto [reopened_whole, checked] = run.reopened_whole_and_checked();
            reopened += reopened_whole;
            reopened_checked += checked;
        }
    }
    std::printf("%d of %d whole streams of one session checked, and %d of %d whole sessions opened again\n",
                whole_and_checked, whole, reopened_checked, reopened);
    // More than half must be checked, which keeps a session from meeting the promise by marking
    // every tail as unchecked. As the comparison is strict, it also fails if there was no whole
    // stream at all.
    EXPECT_GT(whole_and_checked * 2, whole);
    EXPECT_GT(reopened_checked * 2, reopened);
}

}  // namespace
}  // namespace vemo::rig
