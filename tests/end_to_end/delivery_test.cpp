// What the host sends is what the receiver gets, whatever the link does and however the stream is set up.

#include "end_to_end/host.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace vemo::test {
namespace {

using rig::link_settings;

struct delivery_case {
    const char* name;
    rig::impairment link{};
    int cipher = VEMO_CIPHER_NONE;
    bool compressed = true;
    const char* address = "127.0.0.1";
};

constexpr rig::impairment ten_percent{.loss = 0.1, .delay = 25ms};

const delivery_case delivery_cases[] = {
    {.name = "no_loss", .link = {.delay = 25ms}},
    {.name = "ten_percent_loss", .link = ten_percent},
    {.name = "thirty_percent_loss", .link = {.loss = 0.3, .delay = 25ms}},
    {.name = "bursts_and_reordering",
     .link = {.loss = 0.1, .burst_length = 8, .delay = 25ms, .reorder = 0.1}},
    {.name = "uncompressed", .link = ten_percent, .compressed = false},
    {.name = "aes128", .link = ten_percent, .cipher = VEMO_CIPHER_AES128},
    {.name = "aes192_uncompressed", .link = ten_percent, .cipher = VEMO_CIPHER_AES192, .compressed = false},
    {.name = "aes256", .link = ten_percent, .cipher = VEMO_CIPHER_AES256},
    {.name = "chacha20", .link = ten_percent, .cipher = VEMO_CIPHER_CHACHA20},
    {.name = "ipv6", .link = ten_percent, .address = "::1"},
};

class clip_delivery : public testing::TestWithParam<delivery_case> {};

TEST_P(clip_delivery, is_exact)
{
    const delivery_case& setup = GetParam();
    if (setup.address == std::string_view("::1") && !rig::has_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    rig::receiver_options options = receiver_options_for(setup.cipher);
    options.local.address = setup.address;
    rig::receiver server(options);
    rig::lossy_link link(server.local(), link_settings::both_ways(setup.link));
    host sender(link.local());
    sender.config.max_latency = 1000;
    sender.config.compressed = setup.compressed;
    sender.use_cipher(setup.cipher);

    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(clip()), VEMO_OK);
    ASSERT_TRUE(arrives(server, clip()));

    const rig::recording seen = server.recorded();
    const auto& packets = seen.session().packets;
    const bool encrypted = setup.cipher != VEMO_CIPHER_NONE;
    EXPECT_GE(seen.session().resend_recovered, packets.size() * setup.link.loss / 2);
    EXPECT_EQ(std::ranges::any_of(packets, &rig::packet_record::compressed), setup.compressed);
    EXPECT_EQ(std::ranges::count(packets, encrypted, &rig::packet_record::encrypted), std::ssize(packets));
    // ffmpeg names the service like this in the stream's tables.
    EXPECT_EQ(seen.wire_contains("Service01"), !encrypted);
}

INSTANTIATE_TEST_SUITE_P(, clip_delivery, testing::ValuesIn(delivery_cases),
                         [](const auto& each) { return each.param.name; });

/// Watches a receiver's reports for one that tells of more packets repaired than dropped, which vemo.h rules
/// out: a repaired packet was dropped first.
struct repair_audit {
    std::atomic<int> reports = 0;
    std::atomic<int> repaired_beyond_dropped = 0;

    std::function<void(rig::report&)> watcher()
    {
        return [this](const rig::report& figures) {
            ++reports;
            if (figures.resend_recovered + figures.fec_recovered > figures.dropped) ++repaired_beyond_dropped;
        };
    }
};

TEST(stream_end, a_lossy_stream_that_waits_out_its_latency_ends_without_a_warning_and_whole)
{
    repair_audit audit;
    rig::receiver server({.on_report = audit.watcher(), .probe_tail = true});
    rig::lossy_link link(server.local(), link_settings::both_ways(ten_percent), 7);
    host sender(link.local());
    sender.config.max_latency = 1000;
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(clip()), VEMO_OK);

    const library_log log(VEMO_LOG_WARNING);
    // The host's own wait before it closes, as vemo.h advises, so that the last packets can be repaired.
    std::this_thread::sleep_for(1000ms);
    sender.close();
    ASSERT_TRUE(server.wait_until([](const rig::recording& seen) { return seen.session().ended; }));

    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
    const rig::session_record seen = server.session();
    EXPECT_EQ(seen.lost, 0u);
    EXPECT_TRUE(seen.payload[0] == clip()) << seen.payload[0].size() << " of " << clip().size() << " bytes";
    EXPECT_GT(seen.resend_recovered, 0u);
    EXPECT_GT(audit.reports, 0);
    EXPECT_EQ(audit.repaired_beyond_dropped, 0);
}

struct tail_case {
    const char* name;
    int fec_overhead = 0;
    /// Of a session that may continue an earlier one of the same stream, whose start the receiver therefore
    /// learns from the count.
    std::uint16_t lost_at_start = 0;
    std::uint16_t lost_at_end = 3;
    /// Not only the tail's media packets are lost, but all that leaves while they do.
    bool all_lost_during_tail = false;
    /// Each answer to a report waits on the way until a media packet that left after it has overtaken it.
    bool answers_overtaken = false;
    bool asks_only_for_what_was_sent = true;
};

// The sender's count tells the receiver how far the stream went, once it has learnt by how much the count
// runs ahead of what it saw. With FEC it tells only where the start is known, and may fall short: then the
// receiver asks for the next few packets.
const tail_case tail_cases[] = {
    {.name = "counted"},
    {.name = "counted_forty", .lost_at_end = 40, .all_lost_during_tail = true},
    {.name = "counted_from_an_unseen_start", .lost_at_start = 2},
    {.name = "counted_twenty_from_an_unseen_start", .lost_at_start = 2, .lost_at_end = 20},
    {.name = "counted_from_an_unseen_start_past_overtaken_answers",
     .lost_at_start = 2,
     .answers_overtaken = true},
    {.name = "guessed_with_fec", .fec_overhead = 20, .asks_only_for_what_was_sent = false},
};

// Reports are the receiver's only requests of their kind. The control packets are encrypted.
bool is_report_answer(rig::byte_view datagram)
{
    constexpr std::size_t kind_offset = 2;
    return rig::is_control(rig::type_of(datagram)) &&
           rig::reader(datagram, kind_offset).u16() ==
               static_cast<std::uint16_t>(rig::message_kind::reply_once);
}

class lost_tail : public testing::TestWithParam<tail_case> {};

TEST_P(lost_tail, still_arrives)
{
    constexpr std::uint16_t units = 300;
    const tail_case& setup = GetParam();
    repair_audit audit;
    rig::receiver server({.on_report = audit.watcher()});
    if (setup.lost_at_start > 0) {
        // It ends one number before the first that comes of the next, as if that one went on from it.
        host earlier(server.local());
        ASSERT_EQ(earlier.open(), VEMO_OK);
        ASSERT_EQ(earlier.send_unit(rig::synthetic_stream(1)), VEMO_OK);
        ASSERT_TRUE(server.wait_for_bytes(rig::unit_size));
    }
    const std::uint16_t tail_start = units - setup.lost_at_end;
    std::atomic<bool> passing = true;
    bool in_tail = false;  // Only the link's thread uses it.
    rig::lossy_link link(server.local());
    link.drop_if([&](const rig::link_datagram& datagram) {
        if (!rig::is_media(rig::type_of(datagram.data)))
            return in_tail && setup.all_lost_during_tail && datagram.way == rig::direction::to_server;
        const std::uint16_t sequence = rig::sequence_of(datagram.data);
        in_tail = sequence >= tail_start && sequence + 1 < units;
        return sequence < setup.lost_at_start || sequence >= tail_start;
    });
    if (setup.answers_overtaken) {
        // Only while media packets still pass, which they do up to the lost tail.
        link.hold_until_overtaken(
            [&](const rig::link_datagram& datagram) { return passing && is_report_answer(datagram.data); },
            [&](const rig::link_datagram& datagram) {
                if (!rig::is_media(rig::type_of(datagram.data))) return false;
                passing = rig::sequence_of(datagram.data) + 1 < tail_start;
                return true;
            });
    }
    host sender(link.local());
    sender.config.fec_overhead = setup.fec_overhead;
    const rig::bytes stream = rig::synthetic_stream(units);

    ASSERT_EQ(sender.open(), VEMO_OK);
    // Long enough for a report to be answered while the stream flows.
    ASSERT_EQ(sender.send(stream, {.bitrate = 2'000'000}), VEMO_OK);
    const library_log log(VEMO_LOG_WARNING);
    // Once the count has shown where the stream started, its lost first packets are asked for too.
    EXPECT_TRUE(arrives(server, stream));
    ASSERT_TRUE(server.send_report());
    const rig::session_record seen = server.session();
    EXPECT_EQ(seen.packets.back().sequence, units - 1);
    EXPECT_EQ(seen.resend_recovered + seen.fec_recovered, setup.lost_at_start + setup.lost_at_end);
    EXPECT_EQ(seen.lost, 0u);
    EXPECT_EQ(audit.repaired_beyond_dropped, 0);
    if (setup.asks_only_for_what_was_sent) {
        // The answer to the last report comes after the sender has dealt with every request before it.
        EXPECT_EQ(seen.sender.not_stored, 0u);
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
    }
}

INSTANTIATE_TEST_SUITE_P(, lost_tail, testing::ValuesIn(tail_cases),
                         [](const auto& each) { return each.param.name; });

TEST(stream_end, counts_as_lost_what_the_sender_counted_and_never_came)
{
    constexpr std::uint16_t units = 100;
    constexpr std::uint16_t lost_at_end = 20;
    rig::receiver server({.request_resends = false});
    rig::lossy_link link(server.local());
    link.drop_if([](const rig::link_datagram& datagram) {
        return rig::is_media(rig::type_of(datagram.data)) &&
               rig::sequence_of(datagram.data) >= units - lost_at_end;
    });
    host sender(link.local());
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(rig::synthetic_stream(units)), VEMO_OK);
    ASSERT_TRUE(wait_until([&] { return link.counts(rig::direction::to_server).dropped == lost_at_end; }));
    // Now the sender's count takes in the whole stream.
    ASSERT_TRUE(server.send_report());
    sender.close();
    ASSERT_TRUE(server.wait_until([](const rig::recording& seen) { return seen.session().ended; }));

    const rig::session_record seen = server.session();
    EXPECT_EQ(seen.delivered, units - lost_at_end);
    EXPECT_EQ(seen.lost, lost_at_end);
}

struct lost_head_case {
    const char* name;
    rig::duration outage;
    std::int32_t max_latency;
    bool repaired;
    int fec_overhead = 0;
};

// A first session whose first packets are all lost, with everything that leaves while they are, is known to
// start at 0 once the count of an answer shows as much: the numbers before its first one are asked for, and
// those that the sender no longer holds count as lost. FEC packets among those counted do not hide it, though
// they leave the tail unchecked.
const lost_head_case lost_head_cases[] = {
    {.name = "held_by_the_sender", .outage = 1600ms, .max_latency = 2000, .repaired = true},
    {.name = "held_by_a_sender_with_fec",
     .outage = 1600ms,
     .max_latency = 2000,
     .repaired = true,
     .fec_overhead = 20},
    {.name = "beyond_what_the_sender_holds", .outage = 2500ms, .max_latency = 500, .repaired = false},
};

class lost_head : public testing::TestWithParam<lost_head_case> {};

TEST_P(lost_head, is_repaired_or_counted)
{
    constexpr std::uint16_t units = 1000;
    const lost_head_case& setup = GetParam();
    rig::receiver server;
    rig::lossy_link link(server.local());
    std::optional<rig::time_point> first_media;  // Only the link's thread uses it.
    link.drop_if([&](const rig::link_datagram& datagram) {
        if (!first_media && datagram.way == rig::direction::to_server &&
            rig::is_media(rig::type_of(datagram.data)))
            first_media = rig::clock::now();
        return first_media && rig::clock::now() - *first_media < setup.outage;
    });
    host sender(link.local());
    sender.config.max_latency = setup.max_latency;
    // The sender keeps what its latency holds at this rate.
    sender.config.max_bitrate = 2'000'000;
    sender.config.fec_overhead = setup.fec_overhead;
    ASSERT_EQ(sender.open(), VEMO_OK);
    const rig::bytes stream = rig::synthetic_stream(units);
    ASSERT_EQ(sender.send(stream, {.bitrate = 2'000'000}), VEMO_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(setup.max_latency) + 500ms);
    sender.close();
    ASSERT_TRUE(server.wait_until([](const rig::recording& seen) { return seen.session().ended; }));

    const rig::session_record seen = server.session();
    const std::uint64_t dropped = link.counts(rig::direction::to_server).dropped;
    ASSERT_GT(dropped, 256u) << "a head this short is taken to start at 0 as it is seen";
    EXPECT_EQ(seen.delivered + seen.lost, units);
    EXPECT_EQ(seen.lost == 0, setup.repaired) << seen.lost << " lost of " << dropped << " datagrams dropped";
    EXPECT_EQ(seen.tail_checked, setup.fec_overhead == 0);
    if (setup.repaired) {
        EXPECT_TRUE(arrives(server, stream));
    }
}

INSTANTIATE_TEST_SUITE_P(, lost_head, testing::ValuesIn(lost_head_cases),
                         [](const auto& each) { return each.param.name; });

struct unconfirmed_case {
    const char* name;
    int fec_overhead = 0;
    /// From the last packet on, the sender's answers to the reports are lost.
    bool answers_lost_after_last = false;
    /// The first FEC packet arrives twice.
    bool one_fec_duplicated = false;
};

// The last packet leaves after a pause in which the sender's count vouched for the stream's end, and is lost
// for good. What then comes of the count must not vouch for an end one short.
const unconfirmed_case unconfirmed_cases[] = {
    {.name = "answers_lost_after_the_last_packet", .answers_lost_after_last = true},
    {.name = "fec_duplicated_on_the_way", .fec_overhead = 20, .one_fec_duplicated = true},
};

class short_stream_end : public testing::TestWithParam<unconfirmed_case> {};

TEST_P(short_stream_end, is_not_vouched_for)
{
    constexpr std::uint16_t units = 200;
    const unconfirmed_case& setup = GetParam();
    rig::receiver server;
    std::atomic<bool> last_left = false;
    rig::lossy_link link(server.local());
    link.drop_if([&](const rig::link_datagram& datagram) {
        if (datagram.way != rig::direction::to_server) return false;
        const int type = rig::type_of(datagram.data);
        if ((rig::is_media(type) || rig::is_resend(type)) && rig::sequence_of(datagram.data) + 1 == units) {
            last_left = true;
            return true;
        }
        return setup.answers_lost_after_last && last_left && is_report_answer(datagram.data);
    });
    std::atomic<bool> duplicated = false;
    link.duplicate_if([&](const rig::link_datagram& datagram) {
        return setup.one_fec_duplicated && datagram.way == rig::direction::to_server &&
               rig::is_fec(rig::type_of(datagram.data)) && !duplicated.exchange(true);
    });
    host sender(link.local());
    sender.config.max_latency = 1000;
    sender.config.fec_overhead = setup.fec_overhead;
    const rig::bytes stream = rig::synthetic_stream(units);
    const rig::byte_view all_but_last = rig::byte_view(stream).first(stream.size() - rig::unit_size);

    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(all_but_last, {.bitrate = 2'000'000}), VEMO_OK);
    // The pause is long enough for reports to be answered in it.
    ASSERT_TRUE(
        server.wait_until([](const rig::recording& seen) { return seen.session().delivered + 1 == units; }));
    const std::uint64_t answered = server.session().reports_answered;
    ASSERT_TRUE(server.wait_until(
        [&](const rig::recording& seen) { return seen.session().reports_answered >= answered + 2; }));
    // Without duplicates, the sender's count shows every packet so far here.
    if (!setup.one_fec_duplicated) {
        ASSERT_TRUE(server.session().tail_checked);
    }
    ASSERT_EQ(sender.send(rig::byte_view(stream).last(rig::unit_size)), VEMO_OK);
    ASSERT_TRUE(wait_until([&] { return last_left.load(); }));
    // Long enough for a report or two to be sent, and answered where answers pass.
    std::this_thread::sleep_for(1500ms);
    sender.close();
    ASSERT_TRUE(server.wait_until([](const rig::recording& seen) { return seen.session().ended; }));

    const rig::session_record seen = server.session();
    EXPECT_EQ(seen.delivered, units - 1u);
    EXPECT_TRUE(seen.lost > 0 || !seen.tail_checked) << "lost=" << seen.lost;
    EXPECT_EQ(duplicated.load(), setup.one_fec_duplicated);
}

INSTANTIATE_TEST_SUITE_P(, short_stream_end, testing::ValuesIn(unconfirmed_cases),
                         [](const auto& each) { return each.param.name; });

struct served_case {
    const char* name;
    int fec_overhead = 0;
    bool pauses = false;
    /// Everything that the sender sends while these last media packets leave is lost on the way.
    std::uint16_t lost_at_end = 0;
    /// One media packet is lost long before the end, which shows that the path loses packets.
    bool loses_earlier = false;
    /// From the first of those on, nothing of the sender's reaches the server any more: neither the tail's
    /// resends nor the answers to its reports, which the server therefore never sees.
    bool cut = false;
    /// FEC blurs the sender's count, which then may reveal less than the lost tail.
    bool may_fall_short = false;
    bool asks_only_for_what_was_sent = true;
};

// The test server impairs nothing itself here. The network in front of it loses packets, or none at all.
const served_case served_cases[] = {
    {.name = "healthy_with_a_pause", .pauses = true},
    {.name = "healthy_with_fec_and_a_pause", .fec_overhead = 20, .pauses = true},
    {.name = "forty_lost_at_the_end", .lost_at_end = 40},
    {.name = "forty_lost_at_the_end_after_a_pause", .pauses = true, .lost_at_end = 40},
    {.name = "lost_at_the_end_with_fec_after_an_earlier_loss",
     .fec_overhead = 20,
     .lost_at_end = 3,
     .loses_earlier = true,
     .asks_only_for_what_was_sent = false},
    {.name = "forty_lost_at_the_end_with_fec",
     .fec_overhead = 20,
     .lost_at_end = 40,
     .may_fall_short = true,
     .asks_only_for_what_was_sent = false},
    {.name = "cut_forty_before_the_end_with_fec",
     .fec_overhead = 20,
     .lost_at_end = 40,
     .cut = true,
     .asks_only_for_what_was_sent = false},
};

/// The figures of the "session ..." line in the test server's summary.
std::map<std::string, std::string> session_summary(const std::string& output)
{
    const auto lines = session_lines(output);
    return lines.empty() ? std::map<std::string, std::string>{} : lines.back();
}

/// The test server as a user starts it, for one session, which it writes to a file.
struct file_server {
    explicit file_server(const std::string& options = "")
        : server(std::string(VEMO_TEST_SERVER) + " --sessions 1 --seconds 60 --quiet --output " + received +
                 options),
          address{.address = "127.0.0.1", .port = announced_port(server)}
    {}

    /// The bytes in the file so far.
    std::uintmax_t written() const
    {
        std::error_code none_yet;
        return std::filesystem::file_size(received, none_yet);
    }

    const temp_dir directory;
    const std::string received = directory.file("received");
    process server;
    const rig::endpoint address;
};

class served_stream_end : public testing::TestWithParam<served_case> {};

// What the server cannot bring back it must not vouch for: a session that is short says so, with lost packets
// or an unchecked tail.
TEST_P(served_stream_end, arrives_whole_at_the_test_server_or_says_it_may_not)
{
    constexpr std::uint16_t units = 400;
    constexpr std::uint16_t earlier_loss = 100;
    const served_case& setup = GetParam();
    file_server file;

    const std::uint16_t tail_start = units - setup.lost_at_end;
    bool in_tail = false;  // Only the link's thread uses it.
    std::atomic<bool> last_left = false;
    rig::lossy_link link(file.address);
    link.drop_if([&](const rig::link_datagram& datagram) {
        if (datagram.way != rig::direction::to_server) return false;
        if (!rig::is_media(rig::type_of(datagram.data))) return in_tail;
        const std::uint16_t sequence = rig::sequence_of(datagram.data);
        last_left = last_left || sequence + 1 == units;
        in_tail = sequence >= tail_start && (setup.cut || sequence + 1 < units);
        return sequence >= tail_start || (setup.loses_earlier && sequence == earlier_loss);
    });
    host sender(link.local());
    sender.config.max_latency = 1000;
    sender.config.fec_overhead = setup.fec_overhead;
    const rig::bytes stream = rig::synthetic_stream(units);
    const rig::byte_view first_half = rig::byte_view(stream).first(stream.size() / 2);

    library_log log(VEMO_LOG_WARNING);
    ASSERT_EQ(log.open_past_taken_ports([&] { return sender.open(); }), VEMO_OK);
    ASSERT_EQ(sender.send(first_half, {.bitrate = 4'000'000}), VEMO_OK);
    // A pause that the server sees as one: several round trips and reports long.
    if (setup.pauses) std::this_thread::sleep_for(300ms);
    ASSERT_EQ(sender.send(rig::byte_view(stream).subspan(first_half.size()), {.bitrate = 4'000'000}),
              VEMO_OK);
    if (setup.cut)
        EXPECT_TRUE(wait_until([&] { return last_left.load(); }, 20s));
    else
        EXPECT_TRUE(wait_until([&] { return file.written() == stream.size() || setup.may_fall_short; }, 20s))
            << file.written() << " of " << stream.size() << " bytes";
    // The host's own wait before it closes, as vemo.h advises: a report that reaches a closing stream is
    // worth a warning.
    std::this_thread::sleep_for(1000ms);
    sender.close();
    // Where the sender's end never reaches the server, its session never ends.
    if (setup.cut)
        file.server.terminate();
    else
        ASSERT_EQ(file.server.wait(), 0) << file.server.output();

    std::map<std::string, std::string> figures = session_summary(file.server.output());
    if (figures["bytes"] == std::to_string(stream.size())) {
        EXPECT_FALSE(setup.cut) << file.server.output();
        EXPECT_EQ(figures["lost"], "0") << file.server.output();
        const int repaired = std::stoi(figures["resent"]) + std::stoi(figures["repaired"]);
        EXPECT_EQ(repaired, setup.lost_at_end + (setup.loses_earlier ? 1 : 0)) << file.server.output();
        EXPECT_TRUE(read_file(file.received) == stream);
    } else {
        EXPECT_TRUE(setup.cut || setup.may_fall_short) << file.server.output();
        EXPECT_TRUE(figures["lost"] != "0" || figures["tail"] == "unchecked") << file.server.output();
    }
    // Without FEC the sender's count in the pause before the end shows the last packet.
    if (setup.fec_overhead == 0) {
        EXPECT_EQ(figures.count("tail"), 0u) << file.server.output();
    }
    if (setup.asks_only_for_what_was_sent) {
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
    }
}

INSTANTIATE_TEST_SUITE_P(, served_stream_end, testing::ValuesIn(served_cases),
                         [](const auto& each) { return each.param.name; });

struct early_close_case {
    const char* name;
    int fec_overhead = 0;
    /// After the last datagram leaves; shorter than the latency that vemo.h asks a host to wait.
    std::chrono::milliseconds wait_before_close{};
};

const early_close_case early_close_cases[] = {
    {.name = "closes_200_ms_after", .wait_before_close = 200ms},
    {.name = "closes_400_ms_after", .wait_before_close = 400ms},
    {.name = "closes_700_ms_after", .wait_before_close = 700ms},
    {.name = "closes_300_ms_after_with_fec", .fec_overhead = 20, .wait_before_close = 300ms},
};

class early_closed_stream : public testing::TestWithParam<early_close_case> {};

// A host pauses, sends its last datagram and closes a few hundred milliseconds later, and that datagram and
// its resends are lost. The sender was there to answer the server's reports after it left, so the server's
// line counts it as lost or says that it may lack the end. The datagram leaves just after the sender has
// answered a report, the furthest from the next one that a server reporting at a fixed interval would send.
TEST_P(early_closed_stream, counts_its_lost_last_datagram_or_says_it_may_lack_it)
{
    constexpr std::uint16_t units = 200;
    const early_close_case& setup = GetParam();
    file_server file;

    std::atomic<bool> last_left = false;
    std::atomic<int> answers = 0;
    rig::lossy_link link(file.address);
    link.drop_if([&](const rig::link_datagram& datagram) {
        if (datagram.way != rig::direction::to_server) return false;
        if (is_report_answer(datagram.data)) ++answers;
        const int type = rig::type_of(datagram.data);
        if (!rig::is_media(type) && !rig::is_resend(type)) return false;
        if (rig::sequence_of(datagram.data) + 1 != units) return false;
        last_left = true;
        return true;
    });
    host sender(link.local());
    sender.config.max_latency = 1000;
    sender.config.fec_overhead = setup.fec_overhead;
    const rig::bytes stream = rig::synthetic_stream(units);
    const rig::byte_view all_but_last = rig::byte_view(stream).first(stream.size() - rig::unit_size);

    const library_log log(VEMO_LOG_WARNING);
    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(all_but_last, {.bitrate = 2'000'000}), VEMO_OK);
    ASSERT_TRUE(wait_until([&] { return file.written() == all_but_last.size(); }, 20s)) << file.written();
    // The host's pause, and then its last datagram.
    std::this_thread::sleep_for(1000ms);
    const int answered = answers;
    ASSERT_TRUE(wait_until([&] { return answers > answered; }, 5s))
        << answers << " answers; to the sender " << link.counts(rig::direction::to_sender).passed
        << " datagrams, to the server " << link.counts(rig::direction::to_server).passed << "; the log:\n"
        << testing::PrintToString(log.lines());
    ASSERT_EQ(sender.send(rig::byte_view(stream).last(rig::unit_size)), VEMO_OK);
    ASSERT_TRUE(wait_until([&] { return last_left.load(); }));
    std::this_thread::sleep_for(setup.wait_before_close);
    sender.close();
    ASSERT_EQ(file.server.wait(), 0) << file.server.output();

    std::map<std::string, std::string> figures = session_summary(file.server.output());
    EXPECT_EQ(figures["bytes"], std::to_string(all_but_last.size())) << file.server.output();
    EXPECT_TRUE(figures["lost"] != "0" || figures["tail"] == "unchecked") << file.server.output();
}

INSTANTIATE_TEST_SUITE_P(, early_closed_stream, testing::ValuesIn(early_close_cases),
                         [](const auto& each) { return each.param.name; });

struct padded_case {
    const char* name;
    const char* server_options = "";
    /// Every this many FEC datagrams on the way to the server, one is lost.
    int fec_lost_one_in = 0;
};

// Padding sends FEC packets again to fill the link up to the encoder's target, so that more FEC leaves than
// the blocks planned, and some of it is lost on the way.
const padded_case padded_cases[] = {
    {.name = "a_relay_drops_fec_only", .fec_lost_one_in = 7},
    {.name = "the_server_loses_five_percent", .server_options = " --loss 5 --rtt 40"},
};

class served_padded_stream : public testing::TestWithParam<padded_case> {};

// A whole stream counts no loss, and the server asks for nothing that was never sent.
TEST_P(served_padded_stream, arrives_whole_with_no_loss_counted_and_no_request_beyond_its_end)
{
    constexpr std::uint16_t units = 600;
    const padded_case& setup = GetParam();
    file_server file(setup.server_options);
    std::atomic<int> fec_passed = 0;
    rig::lossy_link link(file.address);
    link.drop_if([&](const rig::link_datagram& datagram) {
        if (datagram.way != rig::direction::to_server || !rig::is_fec(rig::type_of(datagram.data)))
            return false;
        return setup.fec_lost_one_in > 0 && ++fec_passed % setup.fec_lost_one_in == 0;
    });
    host sender(link.local());
    sender.config.max_latency = 1000;
    const vemo_encoder_control encoder = sender.pad_up_to(4'000'000);
    const rig::bytes stream = rig::synthetic_stream(units);

    library_log log(VEMO_LOG_WARNING);
    ASSERT_EQ(log.open_past_taken_ports([&] { return sender.open(&encoder); }), VEMO_OK);
    ASSERT_EQ(sender.send(stream, {.bitrate = 2'000'000}), VEMO_OK);
    // The host's own wait before it closes, as vemo.h advises.
    std::this_thread::sleep_for(1500ms);
    sender.close();
    ASSERT_EQ(file.server.wait(), 0) << file.server.output();

    std::map<std::string, std::string> figures = session_summary(file.server.output());
    ASSERT_EQ(figures["bytes"], std::to_string(stream.size())) << file.server.output();
    EXPECT_EQ(figures["lost"], "0") << file.server.output();
    EXPECT_TRUE(read_file(file.received) == stream);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
}

INSTANTIATE_TEST_SUITE_P(, served_padded_stream, testing::ValuesIn(padded_cases),
                         [](const auto& each) { return each.param.name; });

/// Sends single transport-stream packets in batches, each of which must arrive before the next one leaves.
void send_in_batches(const host& sender, rig::receiver& server, rig::byte_view stream,
                     std::size_t batch_packets)
{
    for (std::size_t sent = 0; sent < stream.size();) {
        const auto batch =
            stream.subspan(sent, std::min(batch_packets * rig::ts_packet_size, stream.size() - sent));
        ASSERT_EQ(sender.send(batch, {.bitrate = 0, .unit = rig::ts_packet_size}), VEMO_OK)
            << "after " << sent;
        ASSERT_TRUE(server.wait_for_bytes(sent += batch.size()));
    }
}

TEST(delivery, repairs_losses_on_both_sides_of_a_sequence_wrap)
{
    rig::receiver server;
    rig::lossy_link link(server.local());
    link.drop_if([](const rig::link_datagram& datagram) {
        const auto from_wrap = static_cast<std::int16_t>(rig::sequence_of(datagram.data));
        return rig::is_media(rig::type_of(datagram.data)) && std::abs(from_wrap) <= 3;
    });
    host sender(link.local());
    sender.config.max_latency = 2000;
    const rig::bytes stream = rig::synthetic_stream(9500);

    ASSERT_EQ(sender.open(), VEMO_OK);
    send_in_batches(sender, server, stream, 1000);
    ASSERT_TRUE(arrives(server, stream));
    EXPECT_GT(server.session().packets.back().sequence, 0x10003);
    EXPECT_GE(server.session().resend_recovered, 11u);
}

TEST(delivery, goes_on_when_the_server_grants_a_longer_latency_than_the_buffers_were_sized_for)
{
    rig::receiver server(
        {.on_connect = [](const auto&, rig::connect_reply& reply) { reply.latency_ms = 4000; }});
    host sender(server.local());
    sender.config.max_latency = 100;
    const rig::bytes stream = rig::synthetic_stream(800);

    ASSERT_EQ(sender.open(), VEMO_OK);
    send_in_batches(sender, server, stream, 100);
    EXPECT_TRUE(arrives(server, stream));
}

TEST(delivery, gives_each_host_buffer_back_exactly_once)
{
    struct ledger {
        std::mutex mutex;
        std::vector<const void*> released;
    } buffers;
    rig::receiver server;
    rig::lossy_link link(server.local(), link_settings::both_ways(ten_percent));
    host sender(link.local());
    sender.config.compressed = 0;
    sender.config.custom_memory_param = &buffers;
    sender.config.custom_memory = [](void* data, std::uint32_t size, void* user) {
        // The memory is the host's again, so a later resend must not depend on it.
        std::fill_n(static_cast<std::uint8_t*>(data), size, 0);
        auto& book = *static_cast<ledger*>(user);
        const std::lock_guard lock(book.mutex);
        book.released.push_back(data);
    };
    rig::bytes lent = clip();
    rig::bytes too_long(1500);

    ASSERT_EQ(sender.open(), VEMO_OK);
    EXPECT_EQ(sender.send_unit(too_long), VEMO_ERROR);
    ASSERT_EQ(sender.send(lent), VEMO_OK);
    EXPECT_TRUE(arrives(server, clip()));
    sender.close();

    std::vector<const void*> accepted;
    for (std::size_t offset = 0; offset < lent.size(); offset += rig::unit_size)
        accepted.push_back(&lent[offset]);
    std::ranges::sort(buffers.released);
    EXPECT_EQ(buffers.released, accepted);
}

TEST(delivery, a_release_function_that_throws_fails_only_its_own_send)
{
    rig::receiver server;
    host sender(server.local());
    std::atomic<int> releases = 0;
    sender.config.compressed = 0;
    sender.config.custom_memory_param = &releases;
    sender.config.custom_memory = [](void*, std::uint32_t, void* user) {
        if (++*static_cast<std::atomic<int>*>(user) == 1) throw std::runtime_error("the host's own failure");
    };
    const rig::bytes stream = rig::synthetic_stream(5);
    const rig::byte_view first = rig::byte_view(stream).first(rig::unit_size);

    ASSERT_EQ(sender.open(), VEMO_OK);
    EXPECT_EQ(sender.send_unit(first), VEMO_ERROR);
    EXPECT_EQ(sender.send(rig::byte_view(stream).subspan(rig::unit_size)), VEMO_OK);
    EXPECT_TRUE(arrives(server, stream));
    EXPECT_EQ(releases, 5);
}

TEST(delivery, leaves_on_a_socket_connected_to_its_one_server)
{
    rig::receiver server;
    host sender(server.local());
    ASSERT_EQ(sender.open(), VEMO_OK);
    std::int32_t socket = 0;
    ASSERT_EQ(vemo_get_socket(sender.handle, &socket), VEMO_OK);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length), 0) << "not connected";
    EXPECT_EQ(ntohs(peer.sin_port), server.local().port);

    const rig::bytes stream = rig::synthetic_stream(500);
    ASSERT_EQ(sender.send(stream), VEMO_OK);
    EXPECT_TRUE(arrives(server, stream));
}

TEST(delivery, runs_over_the_hosts_own_socket)
{
    rig::receiver server;
    rig::lossy_link link(server.local(), link_settings::both_ways(ten_percent));
    rig::udp_socket own({.address = "127.0.0.9"});
    host sender(link.local());
    sender.config.external_read_param = sender.config.external_send_param = &own;
    sender.config.external_read = [](void*, void* data, std::uint32_t capacity, void* from, void* user) {
        socklen_t from_size = sizeof(sockaddr_in);
        const int descriptor = static_cast<rig::udp_socket*>(user)->descriptor();
        const ssize_t size =
            recvfrom(descriptor, data, capacity, 0, static_cast<sockaddr*>(from), &from_size);
        return static_cast<std::int32_t>(size < 0 && errno == EAGAIN ? 0 : size);
    };
    sender.config.external_send = [](void*, const void* data, std::int32_t size, const void* to, void* user) {
        const int descriptor = static_cast<rig::udp_socket*>(user)->descriptor();
        return static_cast<std::int32_t>(
            sendto(descriptor, data, size, 0, static_cast<const sockaddr*>(to), sizeof(sockaddr_in)));
    };

    ASSERT_EQ(sender.open(), VEMO_OK);
    ASSERT_EQ(sender.send(clip()), VEMO_OK);
    EXPECT_TRUE(arrives(server, clip()));
    EXPECT_EQ(server.session().from.address, own.local().address);
    EXPECT_GT(server.session().resend_recovered, 0u);
}

}  // namespace
}  // namespace vemo::test
