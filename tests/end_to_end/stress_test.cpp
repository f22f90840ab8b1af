// Many streams of every kind at once: they open, send, are read by other threads, lose their servers and
// close. Most of the judging is done by the sanitizers and by the test's time limit. For a longer run:
//
//     VEMO_STRESS_SEED=7 VEMO_STRESS_SECONDS=300 end_to_end_test --gtest_filter='stress.*'
//
// The seed fixes each thread's choices, though not how the threads interleave.

#include "end_to_end/random_stream.h"
#include "support/certificates.h"
#include "support/process.h"
#include "support/rig/free_port.h"
#include "support/unique_descriptor.h"
#include "support/wait.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

namespace vemo::test {
namespace {

std::uint32_t setting(const char* name, std::uint32_t fallback)
{
    const char* text = std::getenv(name);
    return text ? static_cast<std::uint32_t>(std::stoul(text)) : fallback;
}

const std::uint32_t first_seed = setting("VEMO_STRESS_SEED", 1);
const std::chrono::seconds run_time(setting("VEMO_STRESS_SECONDS", 5));

/// Streams go on sending to ports that have been given up, so they keep off the address that other tests use.
const std::string server_address = "127.11.0.1";

rig::dtls_identity server_identity()
{
    static const identity made = self_signed_identity();
    return {made.certificate, made.key};
}

/// Accepts any number of TCP connections and throws their data away. It hangs up on a TLS hello.
class tcp_drain {
public:
    tcp_drain()
    {
        sockaddr_in address{.sin_family = AF_INET, .sin_addr = {inet_addr(server_address.c_str())}};
        // Held so that it closes if the port cannot be had, until the thread takes it.
        unique_descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        m_port = rig::bind_free_port(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        EXPECT_EQ(listen(listener.get(), 16), 0);
        m_thread = std::jthread(
            [this, descriptor = listener.release()](const std::stop_token& stop) { run(descriptor, stop); });
    }

    std::uint16_t port() const { return m_port; }
    bool has_received() const { return m_received; }

private:
    void run(int listener, const std::stop_token& stop)
    {
        std::vector<pollfd> sockets{{listener, POLLIN}};
        while (!stop.stop_requested()) {
            ::poll(sockets.data(), sockets.size(), 10);
            std::erase_if(sockets, [&](const pollfd& each) {
                return each.fd != listener && each.revents != 0 && !drain(each.fd);
            });
            if (sockets[0].revents != 0)
                sockets.push_back({accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN});
        }
        for (const pollfd& each : sockets) close(each.fd);
    }

    /// False, with the connection closed, at its end.
    bool drain(int connection)
    {
        char data[16384];
        const ssize_t size = read(connection, data, sizeof data);
        if (size > 0 && !std::string_view(data, size).starts_with("\x16\x03\x01")) return m_received = true;
        close(connection);
        return false;
    }

    std::uint16_t m_port = 0;
    std::atomic<bool> m_received = false;
    std::jthread m_thread;
};

enum class fate { stays, falls_silent, restarts, disconnects, vanishes, count };

/// A stream, and a server of its own that suits it behind a link that loses a little.
class scene {
public:
    scene(stream_kind kind, std::mt19937& random)
    {
        const bool dtls = kind != stream_kind::tcp && kind != stream_kind::host_io && random() % 3 == 0;
        const int cipher = static_cast<int>(random() % 5);
        const auto seed = static_cast<std::uint32_t>(random());
        const std::uint16_t port =
            kind == stream_kind::tcp ? m_drain.emplace().port() : serve(dtls, cipher, seed);
        stream.emplace(random_stream::options{.kind = kind,
                                              .server = {server_address, port},
                                              .secure = dtls,
                                              .cipher = cipher,
                                              .content = clip(),
                                              .seed = seed});
    }

    void feed_for(rig::duration time)
    {
        for (const auto end = rig::clock::now() + time; rig::clock::now() < end;
             std::this_thread::sleep_for(4ms))
            stream->feed();
    }

    /// False if nothing arrives, as when a crowded machine has let the session time out.
    bool feed_until_received()
    {
        return wait_until([&] { return stream->feed(), has_received(); }, 5s);
    }

    void meet(fate end)
    {
        if (end == fate::stays) return;
        m_drain.reset();
        if (!m_server) return;
        if (end == fate::falls_silent) m_server->set_silent(true);
        if (end == fate::restarts) m_server->restart();
        if (end == fate::disconnects) disconnect();
        if (end == fate::vanishes) m_link.reset();
    }

private:
    std::uint16_t serve(bool dtls, int cipher, std::uint32_t seed)
    {
        rig::receiver_options options = receiver_options_for(cipher);
        options.local.address = server_address;
        options.keeps = rig::keep::counts;
        options.report_interval = 50ms;
        if (dtls) options.dtls = server_identity();
        m_server.emplace(std::move(options));
        const rig::impairment each_way{.loss = 0.02, .delay = 1ms, .reorder = 0.02};
        return m_link.emplace(m_server->local(), rig::link_settings::both_ways(each_way), seed).port();
    }

    bool has_received() const
    {
        if (m_drain) return m_drain->has_received();
        return m_server->inspect([](const rig::recording& seen) { return seen.session().delivered > 0; });
    }

    void disconnect()
    {
        try {
            m_server->send(rig::make_disconnect(rig::disconnect_reason::stopped));
        } catch (const std::logic_error&) {
            // The session has not begun yet, or is over already.
        }
    }

    std::optional<tcp_drain> m_drain;
    std::optional<rig::receiver> m_server;
    std::optional<rig::lossy_link> m_link;

public:
    std::optional<random_stream> stream;
};

/// One stream from its open to its close. If it is to `prove` itself, true when its server got some data.
bool run_stream(stream_kind kind, std::mt19937& random, bool prove)
{
    scene round(kind, random);
    const auto end = static_cast<fate>(random() % static_cast<unsigned>(fate::count));
    const auto before = 1ms * (random() % 4 == 0 ? 0 : random() % 300);
    // Some streams stay long enough to notice their loss and to reconnect.
    const auto after = random() % 12 == 0 ? 5500ms : 1ms * static_cast<int>(random() % 30);
    SCOPED_TRACE(round.stream->description());

    if (const vemo_result result = round.stream->open(); result != VEMO_OK) {
        EXPECT_EQ(result, VEMO_ERROR_TIMEOUT) << "only a crowded machine may keep a stream from opening";
        return false;
    }
    std::jthread monitor([&](const std::stop_token& stop) {
        for (; !stop.stop_requested(); std::this_thread::sleep_for(2ms)) round.stream->poll();
    });
    const bool received = prove && round.feed_until_received();
    round.feed_for(before);
    round.meet(end);
    round.feed_for(after);
    monitor = {};

    round.stream->close();
    EXPECT_EQ(round.stream->unreleased_buffers(), 0);
    return received;
}

/// Runs streams of one kind, one after the other, until one has got through and the time is up.
void run_streams(stream_kind kind, std::uint32_t seed)
{
    std::mt19937 random(seed);
    const rig::time_point end = rig::clock::now() + run_time;
    bool received = false;
    for (int attempt = 0; attempt < 10 && !received; ++attempt) received = run_stream(kind, random, true);
    EXPECT_TRUE(received) << "no stream of kind " << static_cast<int>(kind) << " got through";
    while (rig::clock::now() < end) run_stream(kind, random, false);
}

std::ptrdiff_t entries_in(const char* directory)
{
    return std::ranges::distance(std::filesystem::directory_iterator(directory));
}

TEST(stress, streams_of_every_kind_come_and_go_and_leave_nothing_behind)
{
    // The log's own statements can race too, but its lock hides other races.
    const library_log written(first_seed % 2 == 0 ? VEMO_LOG_ALL : VEMO_LOG_OFF, false);
    clip();
    std::jthread([] {}).join();  // ThreadSanitizer starts a thread of its own along with the first one.
    const std::ptrdiff_t threads = entries_in("/proc/self/task");
    const std::ptrdiff_t descriptors = entries_in("/proc/self/fd");

    std::mt19937 random(first_seed);
    std::vector<std::jthread> hosts;
    for (int copy = 0; copy < 2; ++copy)
        for (const stream_kind kind : stream_kinds) hosts.emplace_back(run_streams, kind, random());
    hosts.clear();

    // A thread that has been joined can stay listed for a moment.
    EXPECT_TRUE(wait_until([&] { return entries_in("/proc/self/task") <= threads; }));
    EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
}

TEST(stress, closing_does_not_wait_for_a_dead_server)
{
    std::mt19937 random(first_seed);
    for (const stream_kind kind : stream_kinds) {
        // Waiting for the server would slow every close down, and a crowded machine only some.
        auto fastest = rig::duration::max();
        for (int attempt = 0; attempt < 10 && fastest >= 500ms; ++attempt) {
            scene round(kind, random);
            if (round.stream->open() != VEMO_OK || !round.feed_until_received()) continue;
            round.meet(fate::falls_silent);
            round.feed_for(20ms);

            const rig::time_point start = rig::clock::now();
            round.stream->close();
            fastest = std::min<rig::duration>(fastest, rig::clock::now() - start);
        }
        EXPECT_LT(fastest / 1ms, 500) << "kind " << static_cast<int>(kind);
    }
}

TEST(stress, a_process_may_exit_while_its_streams_run)
{
    const rig::time_point end = rig::clock::now() + run_time;
    for (std::uint32_t run = 0; run < 2 || rig::clock::now() < end; ++run) {
        const rig::receiver plain({.local = {server_address}, .keeps = rig::keep::counts});
        const rig::receiver secure(
            {.local = {server_address}, .keeps = rig::keep::counts, .dtls = server_identity()});
        const tcp_drain tcp;

        // Threads that are never joined are the point here.
        std::string command = "TSAN_OPTIONS=\"$TSAN_OPTIONS report_thread_leaks=0 atexit_sleep_ms=0\" "
                              "timeout 60 " VEMO_EXITING_HOST " " +
                              server_address;
        for (const std::uint32_t number :
             {0u + plain.port(), 0u + secure.port(), 0u + tcp.port(), first_seed * 1000 + run})
            command += " " + std::to_string(number);
        process child(command);
        const int status = child.wait();
        ASSERT_EQ(std::pair(status, child.output()), std::pair(0, std::string("lingered"))) << command;
    }
}

}  // namespace
}  // namespace vemo::test
