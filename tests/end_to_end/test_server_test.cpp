// The test server as a user runs it, with send_ts and the library in front of it: a stream cut off for a
// while keeps its session, every healthy session is vouched for, on ::1 as on 127.0.0.1, a sender heard after
// its session ended is told so, and each line says how its payloads came.

#include "end_to_end/host.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

namespace vemo::test {
namespace {

using figures = std::map<std::string, std::string>;

const std::string send_ts = VEMO_SEND_TS;
const std::string test_server = VEMO_TEST_SERVER;

/// The test server for these sessions, writing them to a file, and behind a link of the test's own.
struct served {
    explicit served(int sessions, const std::string& options = "")
        : server(test_server + " --quiet --seconds 120 --sessions " + std::to_string(sessions) +
                 " --output " + received + options),
          link(rig::endpoint{.address = "127.0.0.1", .port = announced_port(server)})
    {}

    std::string address() const { return "127.0.0.1:" + std::to_string(link.port()); }

    const temp_dir directory;
    const std::string received = directory.file("received.ts");
    process server;
    rig::lossy_link link;
};

/// One stream through an outage: the link drops every datagram, both ways, for `outage` from 5 s after the
/// first one. The stream lasts 30 s at 500 kbit/s.
struct outage_run {
    static constexpr std::size_t units = 1425;
    static constexpr auto cut_from = std::chrono::seconds(5);

    explicit outage_run(rig::duration outage) : outage(outage)
    {
        file.link.drop_if([this](const rig::link_datagram&) {
            const rig::time_point now = rig::clock::now();
            if (!first) first = now;
            return now - *first >= cut_from && now - *first < cut_from + this->outage;
        });
        sender.emplace(send_ts + " " + clip + " " + file.address() + " cut 500k");
    }

    const rig::duration outage;
    served file{1};
    const std::string clip = file.directory.write("clip.ts", rig::synthetic_stream(units));
    std::optional<rig::time_point> first;  ///< Only the link's thread uses it.
    std::optional<process> sender;
};

// The library gives a silent server 25 s before it fails the stream; an outage shorter than that must not end
// the session at the server. What the outage took is counted, and everything after it stored. Both outages
// run at once, so the test takes the stream's 30 s and its end.
TEST(test_server, keeps_the_session_of_a_stream_through_an_outage_shorter_than_the_librarys_timeout)
{
    std::vector<std::unique_ptr<outage_run>> runs;
    for (const auto outage : {12s, 20s}) runs.push_back(std::make_unique<outage_run>(outage));
    for (const auto& run : runs) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run->outage).count()) +
                     " s cut");
        EXPECT_EQ(run->sender->wait(), 3) << run->sender->output();
        ASSERT_EQ(run->file.server.wait(), 0) << run->file.server.output();
        const std::vector<figures> lines = session_lines(run->file.server.output());
        ASSERT_EQ(lines.size(), 1u) << run->file.server.output();
        const figures& line = lines.front();
        EXPECT_EQ(line.count("after_end"), 0u) << run->file.server.output();
        const std::size_t lost = std::stoul(line.at("lost"));
        EXPECT_GT(lost, 0u);

        // What came is the clip less one run of lost datagrams, and everything after the outage is there.
        const bytes clip = read_file(run->clip);
        const bytes got = read_file(run->file.received);
        const std::size_t lost_bytes = lost * rig::unit_size;
        ASSERT_EQ(got.size() + lost_bytes, clip.size()) << run->file.server.output();
        const std::size_t gap = static_cast<std::size_t>(std::ranges::mismatch(got, clip).in1 - got.begin());
        EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(gap), got.end(),
                               clip.begin() + static_cast<std::ptrdiff_t>(gap + lost_bytes)));
        // The stream went on for 5 s or more after the outage, at 47.5 datagrams a second.
        EXPECT_GE((got.size() - gap) / rig::unit_size, 200u);
    }
}

// The library numbers a new stream from 0 whichever session of the server it is, so each one is checked, with
// the same stream id as the one before it.
TEST(test_server, vouches_for_every_healthy_session_that_it_serves)
{
    served file(2);
    // 2 s at 4 Mbit/s.
    const std::string clip = file.directory.write("clip.ts", rig::synthetic_stream(760));
    for (int run = 0; run < 2; ++run) {
        process sender(send_ts + " " + clip + " " + file.address() + " cam1 4M");
        EXPECT_EQ(sender.wait(), 0) << sender.output();
    }
    ASSERT_EQ(file.server.wait(), 0) << file.server.output();
    const std::vector<figures> lines = session_lines(file.server.output());
    ASSERT_EQ(lines.size(), 2u) << file.server.output();
    for (const figures& line : lines) {
        EXPECT_EQ(line.at("bytes"), std::to_string(760 * rig::unit_size)) << file.server.output();
        EXPECT_EQ(line.at("lost"), "0") << file.server.output();
        EXPECT_EQ(line.count("tail"), 0u) << file.server.output();
    }
}

// The examples show [::1]:5000 as a server's address: the port that the server names takes a stream there as
// on 127.0.0.1, through the server's own lossy link too, and the two are judged alike. The servers with and
// without the link serve at once.
TEST(test_server, vouches_for_a_stream_to_ipv6_loopback_as_for_one_to_ipv4_on_the_same_port)
{
    if (!rig::has_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
    const temp_dir directory;
    // 2 s at 4 Mbit/s.
    const rig::bytes clip = rig::synthetic_stream(760);
    const std::string clip_file = directory.write("clip.ts", clip);
    const std::string links[] = {"", " --loss 5 --rtt 20"};
    std::deque<process> servers;
    std::vector<std::string> received;
    std::vector<std::string> ports;
    for (const std::string& link : links) {
        received.push_back(directory.file("received" + std::to_string(servers.size()) + ".ts"));
        servers.emplace_back(test_server + " --quiet --seconds 120 --sessions 2 --output " + received.back() +
                             link);
        ports.push_back(std::to_string(announced_port(servers.back())));
    }
    for (const char* host : {"[::1]", "127.0.0.1"}) {
        std::deque<process> senders;
        for (const std::string& port : ports)
            senders.emplace_back(send_ts + " " + clip_file + " " + host + ":" + port + " cam1 4M");
        for (process& sender : senders) EXPECT_EQ(sender.wait(), 0) << host << "\n" << sender.output();
    }
    rig::bytes twice = clip;
    twice.insert(twice.end(), clip.begin(), clip.end());
    for (std::size_t run = 0; run < servers.size(); ++run) {
        SCOPED_TRACE(links[run]);
        process& server = servers[run];
        ASSERT_EQ(server.wait(), 0) << server.output();
        const std::vector<figures> lines = session_lines(server.output());
        ASSERT_EQ(lines.size(), 2u) << server.output();
        for (const figures& line : lines) {
            EXPECT_EQ(line.at("bytes"), std::to_string(clip.size())) << server.output();
            EXPECT_EQ(line.at("lost"), "0") << server.output();
            // Through the lossy link, the keep-alive after the last packet or its answer may be lost.
            if (links[run].empty()) {
                EXPECT_EQ(line.count("tail"), 0u) << server.output();
            }
        }
        EXPECT_TRUE(read_file(received[run]) == twice);
    }
}

// A sender whose time-out is longer than the server's wait outlives its session there. Once heard again it
// is told, and its sends fail at once, as at any server's disconnect, instead of going into nothing until its
// own time-out; with auto_reconnect it then opens a new session. The server counts what came after the end,
// and checks the new session.
TEST(test_server, tells_a_sender_heard_after_its_session_ended_for_its_silence)
{
    rig::receiver server({.keeps = rig::keep::counts, .gone_after = 2s});
    rig::lossy_link link(server.local());
    host sender(link.local());
    ASSERT_EQ(sender.open(), VEMO_OK);
    const rig::bytes unit = rig::synthetic_stream(1);
    const auto first_ended = [](const rig::recording& seen) { return seen.sessions.front().ended; };
    const auto two_sessions = [](const rig::recording& seen) { return seen.sessions.size() >= 2; };

    enum class phase { flowing, cut, restored, failed } now = phase::flowing;
    std::optional<rig::time_point> restored_at;
    const rig::time_point deadline = rig::clock::now() + 20s;
    while (rig::clock::now() < deadline && !server.inspect(two_sessions)) {
        const vemo_result sent = sender.send_unit(unit);
        if (now == phase::flowing && server.session().delivered > 10) {
            link.set_cut(true);
            now = phase::cut;
        } else if (now == phase::cut && server.inspect(first_ended)) {
            link.set_cut(false);
            now = phase::restored;
            restored_at = rig::clock::now();
        } else if (now == phase::restored && sent != VEMO_OK) {
            now = phase::failed;
            // Long before the library's own 25 s of silence could end it.
            EXPECT_LT(rig::clock::now() - *restored_at, 3s);
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(now, phase::failed);
    ASSERT_TRUE(server.inspect(two_sessions)) << "no new session";
    const rig::session_record ended = server.recorded().sessions.front();
    EXPECT_TRUE(ended.sender_gone);
    EXPECT_GT(ended.datagrams_after_end, 0u);
    EXPECT_FALSE(ended.tail_checked);

    // The new session numbers on from the old one, and is checked as a first one is once its count has shown
    // where it started.
    for (int i = 0; i < 50; ++i) {
        sender.send_unit(unit);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sender.config.max_latency) + 200ms);
    sender.close();
    ASSERT_TRUE(server.wait_until([](const rig::recording& seen) { return seen.sessions.at(1).ended; }));
    const rig::session_record reopened = server.recorded().sessions.at(1);
    EXPECT_GT(reopened.delivered, 40u);
    EXPECT_EQ(reopened.lost, 0u);
    EXPECT_TRUE(reopened.tail_checked);
}

struct cipher_case {
    const char* name;
    int sender_cipher;
    const char* server_options;
    const char* line;
    bool stored;
};

const std::string aes_key = rig::to_hex(rig::seeded_bytes(16, VEMO_CIPHER_AES128));
const std::string chacha_key = rig::to_hex(rig::seeded_bytes(32, VEMO_CIPHER_CHACHA20));

// A server given a key takes a clear stream too; its line tells a user which one came.
TEST(test_server, says_on_each_line_whether_the_stream_came_encrypted_and_with_which_cipher)
{
    const cipher_case cases[] = {
        {"clear_to_a_server_with_a_key", VEMO_CIPHER_NONE, "--key", "none", true},
        {"aes_128", VEMO_CIPHER_AES128, "--key", "aes-128-ctr", true},
        {"chacha20", VEMO_CIPHER_CHACHA20, "--chacha20 --key", "chacha20", true},
        {"aes_128_to_a_server_without_a_key", VEMO_CIPHER_AES128, "", "unknown", false},
    };
    const rig::bytes stream = rig::synthetic_stream(100);
    for (const cipher_case& each : cases) {
        SCOPED_TRACE(each.name);
        std::string options = each.server_options;
        if (!options.empty()) {
            options = " " + options + " ";
            options += each.sender_cipher == VEMO_CIPHER_CHACHA20 ? chacha_key : aes_key;
        }
        served file(1, options);
        host sender(file.link.local());
        if (each.sender_cipher != VEMO_CIPHER_NONE) sender.use_cipher(each.sender_cipher);
        ASSERT_EQ(sender.open(), VEMO_OK);
        ASSERT_EQ(sender.send(stream), VEMO_OK);
        // The link loses nothing, so what has passed it reaches the server before the close does.
        ASSERT_TRUE(wait_until([&] { return file.link.counts(rig::direction::to_server).passed > 100; }));
        sender.close();
        ASSERT_EQ(file.server.wait(), 0) << file.server.output();
        const std::vector<figures> lines = session_lines(file.server.output());
        ASSERT_EQ(lines.size(), 1u) << file.server.output();
        EXPECT_EQ(lines.front().at("cipher"), each.line) << file.server.output();
        EXPECT_EQ(read_file(file.received) == stream, each.stored) << file.server.output();
    }
}

}  // namespace
}  // namespace vemo::test
