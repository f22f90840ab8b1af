// The local ports that other sockets hold: the library goes past them and logs each, and a test that wants a
// quiet log passes over exactly those lines of an open that succeeded, and nothing else.

#include "end_to_end/host.h"
#include "support/unique_descriptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vemo::test {
namespace {

/// The port that the library tries after `port`, in its range of 30001 to 40000 without 37710.
std::uint16_t next_local_port(std::uint16_t port)
{
    // The range is a ring: after 40000 comes 30001 again.
    if (port >= 40000) return 30001;
    // 37709 is followed by 37711, since 37710 is left out of the range.
    return static_cast<std::uint16_t>(port + 1 == 37710 ? port + 2 : port + 1);
}

// Asks the library for the stream's descriptor and the system for the port it is bound to, so the
// stream must be open. A failed step is recorded as a test failure, but the function still
// returns.
std::uint16_t local_port_of(const host& sender)
{
    std::int32_t socket = -1;
    EXPECT_EQ(vemo_get_socket(sender.handle, &socket), VEMO_OK);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size), 0);
    return ntohs(local.sin_port);
}

/// Holds the `count` ports that the library tries after `port`, on every address as the library binds them.
/// A port that another process holds already stays taken all the same.
std::vector<unique_descriptor> hold_after(std::uint16_t port, int count)
{
    // The ports stay taken only as long as these descriptors live, so the caller has to keep the
    // result until its last open is done.
    std::vector<unique_descriptor> held;
    for (int i = 0; i < count; ++i) {
        port = next_local_port(port);
        unique_descriptor& socket = held.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // The zeroed address is INADDR_ANY, so the port is taken on every local address.
        const sockaddr_in address{
            .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        const bool bound =
            bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(bound || errno == EADDRINUSE) << port << ": " << std::strerror(errno);
    }
    return held;
}

// Leaves out the thread, the time and the level, which differ from line to line, so that it can be
// searched for inside a log.
std::string taken(std::uint16_t port)
{
    return "UDPSingleSocketProvider::Create: m_sock.bind(" + std::to_string(port) +
           ") - ec = Address already in use";
}

// The first host shows where the library stands in its range. If it got 30005, then 30006 and
// 30007 are held, and the second open has to fail on both before it succeeds. Both logs listen
// during that open: `all` proves that the lines were written, `quiet` that they were passed over.
TEST(taken_ports, are_gone_past_and_passed_over_where_the_open_succeeds)
{
    rig::receiver server;
    host first(server.local());
    ASSERT_EQ(first.open(), VEMO_OK);
    const std::uint16_t port = local_port_of(first);
    const std::vector<unique_descriptor> held = hold_after(port, 2);

    const library_log all(VEMO_LOG_WARNING);
    library_log quiet(VEMO_LOG_WARNING);
    host second(server.local());
    ASSERT_EQ(quiet.open_past_taken_ports([&] { return second.open(); }), VEMO_OK);
    EXPECT_TRUE(all.contains(taken(next_local_port(port)))) << all.text();
    EXPECT_TRUE(all.contains(taken(next_local_port(next_local_port(port))))) << all.text();
    EXPECT_EQ(quiet.text(), "");
}

// Another process's streams hold a run of ports, since each process takes its ports one after the other.
TEST(taken_ports, in_a_run_longer_than_a_round_of_tries_are_left_for_elsewhere_in_the_range)
{
    constexpr int run = 40;
    rig::receiver server;
    host first(server.local());
    ASSERT_EQ(first.open(), VEMO_OK);
    const std::uint16_t before = local_port_of(first);
    const std::vector<unique_descriptor> held = hold_after(before, run);
    // Walks the same steps as `hold_after`, so a run that wraps at 40000 or crosses 37710 is still
    // recognised.
    const auto in_run = [&](std::uint16_t port) {
        for (std::uint16_t taken = next_local_port(before), i = 0; i < run;
             ++i, taken = next_local_port(taken))
            if (port == taken) return true;
        return false;
    };

    const library_log all(VEMO_LOG_WARNING);
    library_log quiet(VEMO_LOG_WARNING);
    host second(server.local());
    ASSERT_EQ(quiet.open_past_taken_ports([&] { return second.open(); }), VEMO_OK);
    // The open has to run into the held ports several times, yet it may not work through all 40 of
    // them.
    EXPECT_GE(all.count("- ec = Address already in use"), 11);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_FALSE(in_run(local_port_of(second)));
    // The second host is still open here, so its port is taken as well.
    host third(server.local());
    ASSERT_EQ(third.open(), VEMO_OK);
    EXPECT_FALSE(in_run(local_port_of(third))) << "the sessions that follow start elsewhere too";
}

/// A line as the library writes it, at `level`, from this thread unless another is named.
std::string line(const std::string& level, const std::string& text, pid_t thread = gettid())
{
    // The time is fixed, as the cases differ only in thread, level and text. The default thread is
    // read at each call, so it is the caller's.
    return "[" + std::to_string(thread) + "] [2026-12-30 17:10:24.087025][" + level + "] " + text + "\n";
}

// With the default error this is the text of `taken`, here as a whole line.
std::string bind_failed(int port, const std::string& error = "Address already in use",
                        pid_t thread = gettid())
{
    return line("E",
                "UDPSingleSocketProvider::Create: m_sock.bind(" + std::to_string(port) + ") - ec = " + error,
                thread);
}

std::string start_failed(int port, pid_t thread = gettid())
{
    return line("E",
                "UDPNetwork::start - socket creation failed; port=" + std::to_string(port) + " this=0x5a1c0",
                thread);
}

// A case that names only its lines expects an open that succeeds and a log that ends up empty.
struct passing_case {
    const char* name;
    std::vector<std::string> logged;
    vemo_result result = VEMO_OK;
    std::vector<std::size_t> kept;  ///< Indexes into `logged`.
};

// Needs no stream or socket: the callback stands in for an open and hands the log its lines by
// hand.
TEST(taken_ports, are_all_that_is_passed_over)
{
    // Only printed into the lines, so no such thread has to exist.
    const pid_t other = gettid() + 1;
    const std::string unrelated = line("E", "push_sink_2::start init_network failed this=0x5a1c0");
    // A port's two lines go only as a pair: same thread, same port, address in use, and no line of
    // that thread in between. Another thread's line may stand between them and is itself kept,
    // which is why that case keeps index 1 alone.
    const passing_case cases[] = {
        {"each taken port",
         {bind_failed(30100), start_failed(30100), bind_failed(30101), start_failed(30101)}},
        {"with the version in front",
         {"Vemo ver. 1.16.12.45162 Linux 64-bit\n" + bind_failed(30100), start_failed(30100)}},
        {"after an open that failed", {bind_failed(30100), start_failed(30100)}, VEMO_ERROR, {0, 1}},
        {"a bind refused for another reason",
         {bind_failed(30100, "Permission denied"), start_failed(30100)},
         VEMO_OK,
         {0, 1}},
        {"lines of two ports", {bind_failed(30100), start_failed(30101)}, VEMO_OK, {0, 1}},
        {"another thread's",
         {bind_failed(30100, "Address already in use", other), start_failed(30100, other)},
         VEMO_OK,
         {0, 1}},
        {"with a line of the same thread between",
         {bind_failed(30100), line("W", "a warning"), start_failed(30100)},
         VEMO_OK,
         {0, 1, 2}},
        {"with another thread's line between",
         {bind_failed(30100), line("W", "a warning", other), start_failed(30100)},
         VEMO_OK,
         {1}},
        {"and another error", {bind_failed(30100), start_failed(30100), unrelated}, VEMO_OK, {2}},
    };
    for (const passing_case& each : cases) {
        // A new log for each case, so that no kept line carries over to the next.
        log_lines log;
        const vemo_result result = log.open_past_taken_ports([&] {
            for (const std::string& logged : each.logged)
                log_lines::collect(&log, VEMO_LOG_ERROR, logged.c_str());
            return each.result;
        });
        // The log hands back the callback's result unchanged, whether or not it dropped lines.
        EXPECT_EQ(result, each.result);
        std::vector<std::string> kept;
        for (const std::size_t index : each.kept) kept.push_back(each.logged[index]);
        EXPECT_EQ(log.lines(), kept) << each.name;
    }
}

}  // namespace
}  // namespace vemo::test
