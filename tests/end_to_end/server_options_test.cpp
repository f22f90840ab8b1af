// The test server's command line, as a user types it: what it refuses and how, and what it serves.

#include "host.h"
#include "support/process.h"

#include <gmock/gmock.h>

namespace vemo::test {
namespace {

struct outcome {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs the server to its end. A command line that it takes is served for a second at most.
outcome serve(const std::string& arguments)
{
    const temp_dir directory;
    const std::string errors = directory.file("errors");
    process server(std::string(VEMO_TEST_SERVER) + " --quiet --seconds 1 " + arguments + " 2>" + errors);
    outcome result{.status = server.wait(), .out = server.output()};
    const bytes err = read_file(errors);
    result.err.assign(err.begin(), err.end());
    return result;
}

std::size_t lines(const std::string& text)
{
    return std::ranges::count(text, '\n');
}

struct refused_case {
    const char* arguments;
    const char* option;
    const char* value;  ///< Null when there is none to show.
};

// clang-format off
const refused_case refused_cases[] = {
    {"--bitrate 2Q", "--bitrate", "2Q"},
    {"--bitrate -1", "--bitrate", "-1"},
    {"--bitrate abc", "--bitrate", "abc"},
    {"--bitrate 0", "--bitrate", "0"},
    {"--port 2M", "--port", "2M"},
    {"--port -5", "--port", "-5"},
    {"--port 70000", "--port", "70000"},
    {"--port 0", "--port", "0"},
    {"--port abc", "--port", "abc"},
    {"--loss 200", "--loss", "200"},
    {"--loss 100.5", "--loss", "100.5"},
    {"--loss -5", "--loss", "-5"},
    {"--loss x", "--loss", "x"},
    {"--loss 1e1", "--loss", "1e1"},
    {"--rtt -1", "--rtt", "-1"},
    {"--rtt abc", "--rtt", "abc"},
    {"--burst 0", "--burst", "0"},
    {"--sessions -1", "--sessions", "-1"},
    {"--sessions 1.5", "--sessions", "1.5"},
    {"--seconds -5", "--seconds", "-5"},
    {"--seconds 0", "--seconds", "0"},
    {"--seed x", "--seed", "x"},
    {"--seed 4294967296", "--seed", "4294967296"},
    {"--key 0011", "--key", "0011"},
    {"--key zz", "--key", "zz"},
    {"--key 0", "--key", "0"},
    {"--key a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a", "--key", "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a"},
    {"--key zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "--key", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
    {"--chacha20 --key aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "--key", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"--chacha20", "--chacha20", nullptr},
    {"--dtls --chacha20", "--key", nullptr},
    {"--output ''", "--output", ""},
    {"--port", "--port", nullptr},
    {"--loss 5 --key", "--key", nullptr},
};
// clang-format on

TEST(test_server_options, a_value_it_cannot_take_is_refused_with_one_line_that_names_it)
{
    for (const refused_case& each : refused_cases) {
        SCOPED_TRACE(each.arguments);
        const outcome result = serve(each.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(lines(result.err), 1u) << result.err;
        EXPECT_THAT(result.err, testing::StartsWith("vemo_test_server: "));
        EXPECT_THAT(result.err, testing::HasSubstr(each.option));
        if (each.value) {
            EXPECT_THAT(result.err, testing::HasSubstr('"' + std::string(each.value) + '"'));
        }
    }
}

TEST(test_server_options, values_at_the_ends_of_their_ranges_are_served)
{
    const outcome result =
        serve("--loss 100 --burst 1000 --rtt 10000 --seed 4294967295 --sessions 1000000 --bitrate 100G"
              " --chacha20 --key " +
              std::string(64, 'F'));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, testing::MatchesRegex("port [0-9]+\nlink offered_bytes=0\n"));
    // A machine without an IPv6 loopback address is served on 127.0.0.1 alone, and told so once.
    EXPECT_EQ(result.err, rig::has_ipv6() ? ""
                                          : "vemo_test_server: this machine has no IPv6 loopback address, so "
                                            "the server listens on 127.0.0.1 alone\n");
    EXPECT_EQ(serve("--loss .5 --rtt 0 --burst 1 --seed 0 --sessions 0 --key " + std::string(32, 'a')).status,
              0);
}

TEST(test_server_options, help_goes_to_standard_output_and_an_unknown_option_to_standard_error)
{
    for (const char* help : {"--help", "-h", "--port 5000 --help", "--port 0 --help", "-h --frobnicate"}) {
        const outcome result = serve(help);
        EXPECT_EQ(result.status, 0) << help;
        EXPECT_THAT(result.out, testing::StartsWith("usage: vemo_test_server")) << help;
        EXPECT_EQ(result.err, "") << help;
    }
    for (const char* unknown : {"--frobnicate", "5000", "--loss=5"}) {
        const outcome result = serve(unknown);
        EXPECT_EQ(result.status, 2) << unknown;
        EXPECT_EQ(result.out, "") << unknown;
        EXPECT_THAT(result.err, testing::StartsWith("vemo_test_server: \"" + std::string(unknown) +
                                                    "\" is not an option\n\nusage: vemo_test_server"));
    }
}

// The server listens on both loopback addresses, so a port taken on either one is.
TEST(test_server_options, a_port_in_use_is_one_line_and_status_1)
{
    for (const std::string address : {"127.0.0.1", "::1"}) {
        if (address == "::1" && !rig::has_ipv6()) continue;
        const rig::udp_socket taken({.address = address});
        for (const char* link : {"", "--loss 1 "}) {
            SCOPED_TRACE(address + " " + link);
            const outcome result = serve(link + std::string("--port ") + std::to_string(taken.local().port));
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_THAT(result.err,
                        testing::MatchesRegex("vemo_test_server: cannot bind " + address + ": [^\n]+\n"));
        }
    }
}

TEST(test_server_options, a_bitrate_is_read_with_its_unit)
{
    // Read as 2 bit/s or 2 kbit/s, the bottleneck would not let this stream through.
    process server(std::string(VEMO_TEST_SERVER) + " --bitrate 2M --sessions 1 --seconds 60 --quiet");
    host sender(rig::endpoint{.port = announced_port(server)});
    sender.config.max_bitrate = 1'600'000;
    ASSERT_EQ(sender.open(), VEMO_OK);
    const rig::bytes sent = rig::synthetic_stream(140);  // a second at 1.5 Mbit/s
    ASSERT_EQ(sender.send(sent, {.bitrate = 1'500'000}), VEMO_OK);
    sender.close();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_THAT(server.output(),
                testing::ContainsRegex(" bytes=" + std::to_string(sent.size()) + " .* lost=0 "))
        << server.output();
}

TEST(test_server_options, an_output_that_cannot_be_written_is_named_and_the_stream_still_counted)
{
    const temp_dir directory;
    const std::string errors = directory.file("errors");
    process server(std::string(VEMO_TEST_SERVER) +
                   " --output /dev/full --sessions 1 --seconds 60 --quiet 2>" + errors);
    host sender(rig::endpoint{.port = announced_port(server)});
    ASSERT_EQ(sender.open(), VEMO_OK);
    const rig::bytes sent = rig::synthetic_stream(140);
    ASSERT_EQ(sender.send(sent, {.bitrate = 1'500'000}), VEMO_OK);
    sender.close();
    EXPECT_EQ(server.wait(), 1);
    EXPECT_THAT(server.output(), testing::ContainsRegex(" bytes=" + std::to_string(sent.size()) + " "));
    const bytes err = read_file(errors);
    EXPECT_THAT(std::string(err.begin(), err.end()),
                testing::MatchesRegex("vemo_test_server: cannot write /dev/full: [^\n]+\n"));
}

}  // namespace
}  // namespace vemo::test
