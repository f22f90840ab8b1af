// The host in README.md is the one that users copy. Built as it stands, and given the server's address and
// port on its command line, it must deliver a live stream whole through a lossy link and say so by its exit
// status.

#include "end_to_end/host.h"
#include "support/process.h"
#include "support/wait.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace vemo::test {
namespace {

constexpr std::size_t datagram_size = 7 * 188;

/// The C block of the README.
std::string readme_host()
{
    std::ifstream file(VEMO_README);
    const std::string readme{std::istreambuf_iterator<char>(file), {}};
    std::smatch block;
    if (!std::regex_search(readme, block, std::regex(R"(\n```c\n([\s\S]*?)\n```\n)")))
        throw std::runtime_error("README.md has no C block");
    // The block ends before the fence's line break, which belongs to its last line.
    return block[1].str() + '\n';
}

/// Builds a C host as strict C99 against the library that the tests use, with the same sanitizers.
std::string build_host(const temp_dir& directory, const std::string& source)
{
    const std::string program = directory.file("host");
    const std::string sanitizers = *VEMO_SANITIZE ? std::string(" -fsanitize=") + VEMO_SANITIZE : "";
    run(std::string(VEMO_C_COMPILER) + " -std=c99 -pedantic-errors -Wall -Wextra -Werror" + sanitizers + " " +
        directory.write("host.c", source) +
        " -I" VEMO_INCLUDE_DIR " -L" VEMO_LIBRARY_DIR " -Wl,-rpath," VEMO_LIBRARY_DIR " -lvemo -o " +
        program);
    return program;
}

/// Writes `stream` to the standard input of `encoder_output` as a live encoder would: in real time at
/// `bitrate`, a datagram's worth at a time.
void play_live(process& encoder_output, rig::byte_view stream, std::int64_t bitrate)
{
    const rig::time_point start = rig::clock::now();
    for (std::size_t sent = 0; sent < stream.size(); sent += datagram_size) {
        std::this_thread::sleep_until(start + 8'000'000us * sent / bitrate);
        const rig::byte_view piece = stream.subspan(sent, std::min(datagram_size, stream.size() - sent));
        encoder_output.write_input({reinterpret_cast<const char*>(piece.data()), piece.size()});
    }
}

TEST(readme_host, delivers_a_live_stream_whole_through_ten_percent_loss)
{
    // A live stream seldom ends on a full datagram, so neither does this one.
    rig::bytes sent = clip();
    if (sent.size() % datagram_size == 0) sent.resize(sent.size() - 188);

    const temp_dir directory;
    const std::string received = directory.file("received.ts");
    process server(std::string(VEMO_TEST_SERVER) + " --loss 10 --rtt 50 --sessions 1 --seconds 60 --quiet" +
                   " --output " + received);
    process host(build_host(directory, readme_host()) + " 127.0.0.1 " +
                 std::to_string(announced_port(server)));

    play_live(host, sent, 4'000'000);
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(server.wait(), 0) << server.output();
    const rig::bytes arrived = read_file(received);
    EXPECT_TRUE(std::ranges::equal(arrived, sent))
        << arrived.size() << " of " << sent.size() << " bytes arrived, the first "
        << std::ranges::mismatch(arrived, sent).in1 - arrived.begin() << " of them right\n"
        << server.output();
}

TEST(readme_host, says_which_call_failed_and_with_what_result)
{
    rig::receiver server;
    server.refuse(rig::reply_status::authentication);
    const temp_dir directory;
    process host(build_host(directory, readme_host()) + " 127.0.0.1 " + std::to_string(server.port()));
    EXPECT_EQ(host.wait(), 1);
    EXPECT_THAT(host.output(), testing::HasSubstr("vemo_open_stream failed with vemo_result " +
                                                  std::to_string(VEMO_ERROR_AUTHENTICATION) + "\n"));
}

// A command line without a server's address and a port from 1 to 65535 gets the usage, before anything is
// sent.
TEST(readme_host, gives_its_usage_for_a_command_line_without_an_address_and_a_port)
{
    const temp_dir directory;
    const std::string program = build_host(directory, readme_host());
    for (const char* arguments :
         {"", " 127.0.0.1", " 127.0.0.1 0", " 127.0.0.1 65536", " 127.0.0.1 5000 cam1"}) {
        process host(program + arguments + " </dev/null");
        EXPECT_EQ(host.wait(), 2) << arguments;
        EXPECT_EQ(host.output(), "usage: " + program + " HOST PORT\n") << arguments;
    }
}

}  // namespace
}  // namespace vemo::test
