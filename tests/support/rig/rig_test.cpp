// The rig judges the library, so the parts of it that could be wrong unnoticed are pinned here.

#include "support/rig/decompress.h"
#include "support/rig/erasure.h"
#include "support/rig/free_port.h"
#include "support/rig/lossy_link.h"
#include "support/rig/receiver.h"
#include "support/rig/stream_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <random>
#include <set>

namespace vemo::rig {
namespace {

TEST(rig_erasure, gives_the_known_parity_and_restores_sources_from_it)
{
    const std::vector<code_symbol> sources{
        {0, from_hex("01020304")}, {1, from_hex("0000ffff")}, {2, from_hex("10203040")}};
    for (const auto& [letter, third, fourth] :
         {std::tuple{'U', "6fde1a0a", "f0fdd03a"}, std::tuple{'T', "a2bc4958", "1e346cdd"}}) {
        EXPECT_EQ(to_hex(interpolate(letter, sources, 3)), third);
        EXPECT_EQ(to_hex(interpolate(letter, sources, 4)), fourth);
        const std::vector<code_symbol> received{{4, from_hex(fourth)}, sources[2], {3, from_hex(third)}};
        EXPECT_EQ(interpolate(letter, received, 0), sources[0].data);
        EXPECT_EQ(interpolate(letter, received, 1), sources[1].data);
    }
}

TEST(rig_decompress, reads_every_escape_and_both_forms)
{
    bytes output;
    ASSERT_TRUE(decompress(from_hex("efff01ffff00aaffff01bbffffff0407ffff"), output));
    EXPECT_EQ(to_hex(output), "01ffffaaffffffbbff07070707ffff");

    ASSERT_TRUE(decompress(from_hex("ffff010010ffffb800"), output));
    EXPECT_EQ(to_hex(output), "471fff10" + std::string(368, 'f') + "47010010" + std::string(368, '0'));

    EXPECT_FALSE(decompress(from_hex("010010ffffb700"), output));
    EXPECT_FALSE(decompress(from_hex("effffffffb00"), output));
}

/// Sends numbered datagrams through a link, never far ahead of it, and returns the counts for their source
/// address.
link_counts send_through(lossy_link& link, const std::string& address, std::uint32_t count)
{
    const udp_socket sender({.address = address});
    const time_point deadline = clock::now() + patience;
    link_counts seen;
    for (std::uint32_t number = 0; number < count; ++number) {
        sender.send(link.local(), writer().u32(number).data());
        while (seen.passed + seen.dropped + 100 <= number && clock::now() < deadline)
            seen = link.counts(direction::to_server, address);
    }
    while (seen.passed + seen.dropped < count && clock::now() < deadline)
        seen = link.counts(direction::to_server, address);
    return seen;
}

TEST(rig_link, loses_the_share_set_for_each_sender_address)
{
    receiver server;
    lossy_link link(server.local(), link_settings::both_ways({.loss = 0.3}));
    link.set("127.0.0.3", link_settings::both_ways({.loss = 0.1, .burst_length = 5}));
    link.set_cut("127.0.0.4", true);

    const link_counts plain = send_through(link, "127.0.0.2", 3000);
    const link_counts bursty = send_through(link, "127.0.0.3", 3000);
    EXPECT_NEAR(plain.dropped, 900, 90);
    EXPECT_NEAR(bursty.dropped, 300, 100);
    EXPECT_EQ(send_through(link, "127.0.0.4", 10).dropped, 10u);

    ASSERT_TRUE(server.wait_until(
        [&](const recording& seen) { return seen.datagrams.size() == plain.passed + bursty.passed; }));
    EXPECT_EQ(server.recorded().datagrams.back().from.address, "127.0.0.3");
}

TEST(rig_link, lets_held_datagrams_go_when_nothing_overtakes_them)
{
    receiver server;
    lossy_link link(server.local());
    link.hold_until_overtaken([](const link_datagram&) { return true; },
                              [](const link_datagram&) { return false; });
    const udp_socket sender({.address = "127.0.0.2"});
    for (std::uint32_t number = 0; number < 3; ++number)
        sender.send(link.local(), writer().u32(number).data());

    EXPECT_TRUE(server.wait_until([](const recording& seen) { return seen.datagrams.size() == 3; }, 5s));
    EXPECT_EQ(link.counts(direction::to_server).passed, 3u);
}

bool outside_the_librarys_range(std::uint16_t port)
{
    return port < library_local_ports.first || port > library_local_ports.last;
}

/// The system's own choice would fall in the library's range about once in four.
TEST(rig_free_port, takes_distinct_ports_outside_the_librarys_range_that_carry_traffic)
{
    std::deque<udp_socket> sockets;
    std::set<std::uint16_t> ports;
    for (int count = 0; count < 50; ++count) {
        const std::uint16_t port = sockets.emplace_back().local().port;
        EXPECT_TRUE(outside_the_librarys_range(port)) << port;
        ports.insert(port);
    }
    EXPECT_EQ(ports.size(), sockets.size());

    const udp_socket& first = sockets.front();
    udp_socket& second = sockets.back();
    first.send(second.local(), from_hex("0102"));
    ASSERT_TRUE(second.wait(patience));
    endpoint sender;
    EXPECT_EQ(second.receive([&](const endpoint& from, byte_view) { sender = from; }), 1);
    EXPECT_EQ(sender, first.local());
}

TEST(rig_free_port, binds_a_listener_of_either_family_to_the_port_it_returns)
{
    for (const bool six : {false, true}) {
        if (six && !has_ipv6()) continue;
        SCOPED_TRACE(six ? "IPv6" : "IPv4");
        sockaddr_storage storage{};
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sa_family = six ? AF_INET6 : AF_INET;
        if (six)
            v6->sin6_addr = in6addr_loopback;
        else
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int listener = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::uint16_t port = bind_free_port(listener, address, sizeof storage);

        socklen_t size = sizeof storage;
        ASSERT_EQ(getsockname(listener, address, &size), 0);
        EXPECT_EQ(ntohs(six ? v6->sin6_port : v4->sin_port), port);
        EXPECT_TRUE(outside_the_librarys_range(port)) << port;
        const int client = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(connect(client, address, size), 0);
        for (const int descriptor : {client, listener}) close(descriptor);
    }
}

TEST(rig_free_port, says_why_it_cannot_bind)
{
    const udp_socket taken;
    const std::uint16_t port = taken.local().port;
    const struct {
        const char* address;
        port_range range;
        int error;
        std::string says;
    } cases[] = {
        {"127.0.0.1",
         {port, port},
         EADDRINUSE,
         "from " + std::to_string(port) + " to " + std::to_string(port)},
        {"192.0.2.1", server_ports, EADDRNOTAVAIL, "from 40001 to 60999"},
    };
    for (const auto& [address, range, error, says] : cases) {
        SCOPED_TRACE(address);
        const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in native{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
        inet_pton(AF_INET, address, &native.sin_addr);
        try {
            bind_free_port(descriptor, reinterpret_cast<sockaddr*>(&native), sizeof native, range);
            ADD_FAILURE() << "bound";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), error);
            EXPECT_NE(std::string(failure.what()).find(says), std::string::npos) << failure.what();
        }
        close(descriptor);
    }
}

/// A stream session fed by hand, with the sender's answers made up, on a clock of its own. By default its
/// start is known; with terms of its own it is seen as a server sees it.
struct hand_fed_stream {
    hand_fed_stream() = default;
    explicit hand_fed_stream(const stream_session::terms& agreed)
        : options{.keeps = keep::counts},
          stream{{.options = options, .record = record, .sender = sender, .now = now}, agreed}
    {}

    receiver_options options{.keeps = keep::counts, .first_sequence = 0};
    session_record record;
    peer sender{.transmit = [](byte_view) {}};
    time_point now = clock::now();
    stream_session stream{{.options = options, .record = record, .sender = sender, .now = now},
                          {.latency = 1s}};
    std::uint16_t next = 0;  ///< The number of the next media packet.

    /// Feeds this many media packets from `next` on, one every 10 ms: 100 packets/s.
    void media(std::uint16_t count)
    {
        for (const std::uint16_t end = next + count; next != end; ++next) {
            const std::uint16_t sequence = next;
            const bytes packet = writer()
                                     .u8(0x80)
                                     .u8(packet_type::media)
                                     .u16(sequence)
                                     .u32(sequence * 900u)
                                     .u32(0)
                                     .u8(0)
                                     .raw(bytes(188, 0x47))
                                     .data();
            stream.on_datagram(sender, packet, now += 10ms);
            sender.last_heard = now;
            stream.tick(now, false);
        }
    }

    /// Answers a report that leaves now with this count of packets sent.
    void answer(std::uint64_t packets)
    {
        stream.send_report(now);
        reply(packets);
    }

    /// Answers the last report that left with this count of packets sent.
    void reply(std::uint64_t packets) { reply_to(sender.control.last_sequence(), packets); }

    /// Answers a report, named by its number, with this count of packets sent.
    void reply_to(std::uint32_t report, std::uint64_t packets)
    {
        replied = report;
        sender.last_heard = now;
        const writer sent = writer().u64(packets).u64(0).u64(0).u32(0).u32(0).u32(0).u32(0).u32(0);
        const writer resends = writer().u64(0).u64(0).u64(0);
        stream.on_message(
            sender,
            {.time = now,
             .kind = message_kind::reply,
             .sequence = report,
             .id = message_id::report,
             .data =
                 writer().raw(bytes(16, 0)).block(sent).block(resends).block(writer().u64(0)).u8(0).data()});
    }

    /// Lets this time pass. With `answering`, each report that leaves meanwhile is answered at once with that
    /// count of packets sent.
    void wait(duration time, std::optional<std::uint64_t> answering = std::nullopt)
    {
        for (const time_point until = now + time; now < until;) {
            stream.tick(now += 5ms, false);
            if (answering && sender.control.last_sequence() != replied) reply(*answering);
        }
    }

    std::optional<std::uint32_t> replied;
};

// At 100 packets/s the sender keeps 100 packets in its latency of 1 s, fewer than the reach that is believed
// whatever the rate.
constexpr std::uint64_t least_reach = 1024;

TEST(rig_stream_session, asks_for_a_counted_tail_within_reach_and_believes_no_count_beyond_it)
{
    constexpr std::uint16_t arrived = 50;
    struct {
        std::uint64_t counted_beyond;
        bool believed;
    } const cases[] = {{20, true}, {1'000'000, false}, {~std::uint64_t{0} / 2, false}};
    for (const auto& [counted_beyond, believed] : cases) {
        SCOPED_TRACE(counted_beyond);
        hand_fed_stream fed;
        fed.media(arrived);
        fed.answer(arrived + counted_beyond);
        fed.wait(500ms);
        fed.answer(arrived + counted_beyond);
        fed.wait(500ms);
        EXPECT_EQ(fed.record.requests > 0, believed);
        EXPECT_EQ(fed.record.warnings.size(), believed ? 0u : 1u);
        fed.stream.end();
        EXPECT_EQ(fed.record.delivered, arrived);
        EXPECT_EQ(fed.record.lost, believed ? counted_beyond : least_reach);
    }
}

// A count that puts the start of the stream a million numbers before its first packet here makes the receiver
// ask only for those within the reach that the latency holds, and count as lost no more than half the 16-bit
// numbers, and say so.
TEST(rig_stream_session, asks_for_a_counted_head_within_reach)
{
    constexpr std::uint64_t most_reach = 32768;
    hand_fed_stream fed({.latency = 1s, .probably_starts_at_zero = true});
    fed.next = 40000;
    fed.media(50);
    fed.answer(1'000'000);
    fed.wait(1500ms, 1'000'000);
    fed.stream.end();
    EXPECT_EQ(fed.record.delivered, 50u);
    EXPECT_EQ(fed.record.lost, most_reach);
    // Each of them asked for every 5 ms, for the latency.
    EXPECT_LE(fed.record.requests, least_reach * 201);
    ASSERT_EQ(fed.record.warnings.size(), 1u);
    EXPECT_NE(fed.record.warnings.front().find("before the first one here"), std::string::npos);
}

// No later packet shows that the last ones were lost. Only a count that the sender took once the stream had
// gone quiet can show that every number that it used is here or known to be missing, and each later count
// must show it again.
TEST(rig_stream_session, vouches_for_the_end_only_where_a_count_in_a_pause_shows_it)
{
    struct {
        const char* name;
        std::uint64_t counted_beyond;
        bool counted_in_pause;
        bool goes_on;  ///< A packet comes after the answer.
        /// Whether the sender answers the later reports, and how many more packets it sends, all lost, while
        /// it does.
        std::optional<std::uint64_t> sent_later_and_lost;
        bool checked;
    } const cases[] = {
        {"all_here", 0, true, false, 0, true},
        {"five_counted_and_lost", 5, true, false, 0, true},
        {"counted_while_flowing", 0, false, false, std::nullopt, false},
        {"a_packet_after_the_count", 0, true, true, std::nullopt, false},
        {"later_reports_unanswered", 0, true, false, std::nullopt, false},
        {"two_sent_later_in_the_pause_and_lost", 0, true, false, 2, true},
    };
    for (const auto& [name, counted_beyond, counted_in_pause, goes_on, sent_later_and_lost, checked] :
         cases) {
        SCOPED_TRACE(name);
        hand_fed_stream fed;
        fed.media(50);
        if (counted_in_pause) fed.wait(100ms);
        fed.answer(fed.next + counted_beyond);
        if (goes_on) fed.media(1);
        const std::uint64_t counted = fed.next + counted_beyond;
        const std::uint64_t later = sent_later_and_lost.value_or(0);
        const bool answers = sent_later_and_lost.has_value();
        fed.wait(300ms, answers ? std::optional(counted) : std::nullopt);
        fed.wait(500ms, answers ? std::optional(counted + later) : std::nullopt);
        fed.stream.end();
        EXPECT_EQ(fed.record.tail_checked, checked);
        EXPECT_EQ(fed.record.lost, counted_beyond + later);
        EXPECT_EQ(fed.record.warnings.size(), 0u);
    }
}

// A host sends its last packet after a pause, waits its latency and closes. Only an answer counted after that
// packet can vouch for it: where none came, the line is marked; where one did, a lost last packet is counted;
// an answer that the disconnect overtakes on the way is waited for; and a report that the sender meets while
// it closes, and leaves unanswered, withdraws nothing.
TEST(rig_stream_session, vouches_at_the_close_only_for_a_count_after_the_last_packet)
{
    struct {
        const char* name;
        bool last_arrives;
        bool answered;            ///< The reports after the last packet.
        bool answer_after_close;  ///< The answer comes behind the disconnect.
        std::uint64_t lost;
        bool checked;
        /// The sender answers nothing for this long before its disconnect, and a report leaves meanwhile.
        duration closing = 0ms;
    } const cases[] = {
        {"last_lost_and_its_answer_lost", false, false, false, 0, false},
        {"last_lost_and_answered", false, true, false, 1, true},
        {"whole_with_the_disconnect_overtaking_the_answer", true, true, true, 0, true},
        {"whole_with_a_report_met_by_the_close", true, true, false, 0, true, 60ms},
    };
    for (const auto& [name, last_arrives, answered, answer_after_close, lost, checked, closing] : cases) {
        SCOPED_TRACE(name);
        hand_fed_stream fed({.latency = 120ms});
        fed.media(59);
        fed.wait(500ms, fed.next);
        ASSERT_TRUE(fed.record.tail_checked) << "the pause is vouched for";
        if (last_arrives)
            fed.media(1);
        else
            ++fed.next;
        const std::uint32_t before = fed.sender.control.last_sequence();
        fed.wait(120ms,
                 answered && !answer_after_close ? std::optional<std::uint64_t>(fed.next) : std::nullopt);
        ASSERT_NE(fed.sender.control.last_sequence(), before) << "no report left after the last packet";
        if (closing > 0s) {
            const std::uint32_t answered_last = fed.sender.control.last_sequence();
            fed.wait(closing);
            ASSERT_NE(fed.sender.control.last_sequence(), answered_last) << "no report met the close";
        }
        fed.stream.on_message(fed.sender, {.time = fed.now,
                                           .kind = message_kind::notice,
                                           .sequence = 1000,
                                           .id = message_id::disconnect,
                                           .data = make_disconnect(disconnect_reason::stopped)});
        if (answer_after_close) {
            fed.wait(5ms);
            EXPECT_FALSE(fed.record.ended) << "the answer on its way is not waited for";
            fed.reply(fed.next);
        }
        fed.wait(1s);
        EXPECT_TRUE(fed.record.ended);
        EXPECT_EQ(fed.record.lost, lost);
        EXPECT_EQ(fed.record.tail_checked, checked);
    }
}

// A sender that is gone without a word, killed or cut off, answers no more. Its stream ends once it has been
// silent for the limit, and its tail is then in doubt.
TEST(rig_stream_session, ends_once_its_sender_has_been_silent_for_the_limit)
{
    hand_fed_stream fed;
    fed.options.gone_after = 2s;
    fed.media(50);
    fed.wait(3s, fed.next);
    EXPECT_FALSE(fed.record.ended) << "a sender that answers is there";
    fed.wait(1900ms);
    EXPECT_FALSE(fed.record.ended);
    fed.wait(200ms);
    EXPECT_TRUE(fed.record.ended);
    EXPECT_FALSE(fed.record.tail_checked);
    EXPECT_EQ(fed.record.lost, 0u);
}

// A stream that the library opens again after a loss goes on with the numbers of the session before, but
// counts its packets from 0: taken to start at 0, it would count the numbers before its first as lost. One
// that may continue an earlier session of its stream starts no earlier than that one ended, and the count
// shows where: a whole one is checked as a first one is, and one whose first packets were lost counts them.
// One that starts afresh starts at 0, whatever came before.
TEST(rig_stream_session, starts_at_zero_or_where_the_count_shows_after_an_earlier_session)
{
    struct {
        const char* name;
        std::vector<std::int64_t> earlier_ends;
        std::uint16_t first;
        std::uint16_t counted_before_first;  ///< Sent in this session before its first packet here.
        std::uint64_t lost;
        bool checked;
    } const cases[] = {
        {"the_first", {}, 0, 0, 0, true},
        {"afresh_after_a_long_one", {3000}, 0, 0, 0, true},
        {"afresh_after_a_short_one", {40}, 0, 0, 0, true},
        {"going_on_from_where_one_ended", {100}, 100, 0, 0, true},
        {"going_on_past_numbers_that_no_session_sent", {3000, 100}, 120, 0, 0, true},
        {"going_on_with_its_first_packets_lost", {100}, 120, 20, 20, false},
    };
    for (const auto& [name, earlier_ends, first, counted_before_first, lost, checked] : cases) {
        SCOPED_TRACE(name);
        std::deque<session_record> earlier;
        std::vector<const session_record*> terms_earlier;
        for (const std::int64_t end : earlier_ends)
            terms_earlier.push_back(&earlier.emplace_back(session_record{.known_end = end}));
        hand_fed_stream fed({.latency = 1s, .probably_starts_at_zero = true, .earlier = terms_earlier});
        fed.next = first;
        fed.media(50);
        // While the stream flows, as only then does the answer show where it started.
        const std::uint64_t counted = fed.next - first + counted_before_first;
        fed.answer(counted);
        fed.wait(1500ms, counted);
        fed.stream.end();
        EXPECT_EQ(fed.record.lost, lost);
        EXPECT_EQ(fed.record.requests > 0, lost > 0);
        EXPECT_EQ(fed.record.tail_checked, checked);
    }
}

// On a long path a report's answer comes after later reports have left, and with some jitter. Timed from
// the newest report, the round trip would look as short as the time between reports, and the reports in a
// pause would come faster than the "50 ms and a round trip" that they keep.
TEST(rig_stream_session, times_each_answer_from_the_report_that_it_names)
{
    constexpr auto round_trip = 600ms;
    constexpr auto pause_cadence = 50ms + round_trip;
    hand_fed_stream fed;
    fed.media(50);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter_ms(0, 150);
    std::multimap<time_point, std::uint32_t> answers_due;
    std::vector<time_point> reports_left;
    std::uint32_t seen = fed.sender.control.last_sequence();
    for (const time_point until = fed.now + 12s; fed.now < until;) {
        fed.stream.tick(fed.now += 5ms, false);
        if (const std::uint32_t newest = fed.sender.control.last_sequence(); newest != seen) {
            seen = newest;
            reports_left.push_back(fed.now);
            answers_due.emplace(fed.now + round_trip + std::chrono::milliseconds(jitter_ms(random)), newest);
        }
        for (; !answers_due.empty() && answers_due.begin()->first <= fed.now;
             answers_due.erase(answers_due.begin()))
            fed.reply_to(answers_due.begin()->second, fed.next);
    }
    ASSERT_GT(reports_left.size(), 10u);
    // Once the estimate has settled: the last reports, a pause's length apart, with the jitter on top.
    for (std::size_t i = reports_left.size() - 6; i < reports_left.size(); ++i) {
        const duration apart = reports_left[i] - reports_left[i - 1];
        EXPECT_GE(apart, pause_cadence) << i;
        EXPECT_LE(apart, pause_cadence + 150ms) << i;
    }
    fed.stream.end();
    EXPECT_TRUE(fed.record.tail_checked);
    EXPECT_EQ(fed.record.lost, 0u);
}

// A path that reorders can bring a packet as its first transmission after a report has counted it as
// dropped. That count only grows, and the sender takes the dropped packets that are neither recovered nor
// lost for missing ones still on their way, and waits for them: the late one counts as recovered.
TEST(rig_stream_session, counts_a_packet_that_comes_late_after_a_report_as_recovered)
{
    hand_fed_stream fed;
    std::vector<report> reports;
    fed.options.on_report = [&](const report& figures) { reports.push_back(figures); };
    fed.media(10);
    fed.next = 12;
    fed.media(5);
    fed.stream.send_report(fed.now);
    EXPECT_EQ(reports.back().dropped, 2u);
    EXPECT_EQ(reports.back().resend_recovered, 0u);

    fed.next = 10;
    fed.media(2);
    fed.next = 17;
    fed.media(5);
    fed.stream.send_report(fed.now);
    const report& last = reports.back();
    EXPECT_EQ(last.dropped, 2u);
    EXPECT_EQ(last.resend_recovered + last.fec_recovered + last.lost, last.dropped);
    EXPECT_EQ(fed.record.resend_recovered, 0u) << "no resend came";
    EXPECT_EQ(fed.record.duplicates, 0u);
}

// Each count that is believed reveals a tail that never came. Were the rate taken from the numbers here, each
// would raise the reach of the next one: 1,000 beyond, then 10,000, then 30,000.
TEST(rig_stream_session, lets_no_believed_count_raise_the_reach_of_the_next)
{
    hand_fed_stream fed;
    fed.media(20);
    fed.answer(fed.next + 1000);
    // The sender has gone on after the tail that it counted.
    fed.next += 1000;
    fed.media(20);
    EXPECT_EQ(fed.record.warnings.size(), 0u);
    fed.answer(fed.next + 10'000);
    fed.media(20);
    EXPECT_EQ(fed.record.warnings.size(), 1u);
    fed.answer(fed.next + 30'000);
    fed.wait(500ms);
    fed.stream.end();
    EXPECT_EQ(fed.record.warnings.size(), 1u);
    EXPECT_EQ(fed.record.delivered, 60u);
    // The first tail, and as much of the last count as is within reach.
    EXPECT_EQ(fed.record.lost, 1000 + least_reach);
}

}  // namespace
}  // namespace vemo::rig
