// stream_bench: the whole library as a host meets it, through vemo.h and libvemo.so, with the receiver in
// another process. One run takes one measurement, so that none inherits the memory of another.
// docs/performance.md gives the method.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <optional>

#include "senders.h"
#include "test_server.h"

namespace vemo::bench {
namespace {

constexpr const char* aes_key = "000102030405060708090a0b0c0d0e0f";

/// The microseconds that pass on `clock` while `work` runs.
template <class Work>
double time_us(clockid_t clock, Work work)
{
    timespec before, after;
    clock_gettime(clock, &before);
    work();
    clock_gettime(clock, &after);
    return static_cast<double>(after.tv_sec - before.tv_sec) * 1e6 +
           static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e3;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

/// One of the process's memory figures, such as "VmRSS:".
double memory_mib(std::string_view figure)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(figure)) return std::stod(line.substr(figure.size())) / 1024;
    throw std::runtime_error("cannot read the memory figures");
}

/// How long a stream takes to fill its retransmission store. Only then does each packet also push one out.
milliseconds warm_up_time(int bitrate)
{
    constexpr std::int64_t largest_store_bits = 65536 * rig::unit_size * 8;
    return std::min<milliseconds>(8s, milliseconds(largest_store_bits * 1000 / bitrate) + 100ms);
}

/// The library and the bare socket take turns, so that whatever else the machine does falls on both. On a
/// shared machine the load changes from one second to the next; each of the fifteen turns therefore
/// interleaves ten slices of a tenth of a second of either, which face the same moments.
void compare_cpu(const char* name, const stream_settings& settings)
{
    constexpr int turns = 15;
    constexpr int slices = 10;
    constexpr milliseconds slice = 100ms;
    test_server server(settings.key ? std::string("--key ") + settings.key : "");
    library_sender library(server.port(), settings);
    bare_sender bare(server.port());
    std::int64_t sent = feed(library, settings.bitrate, warm_up_time(settings.bitrate));

    std::vector<double> library_us, bare_us, ratios;
    for (int turn = 0; turn < turns; ++turn) {
        std::int64_t bare_packets = 0, library_packets = 0;
        double bare_time = 0;
        const double whole_time = time_us(CLOCK_PROCESS_CPUTIME_ID, [&] {
            for (int i = 0; i < slices; ++i) {
                bare_time += time_us(CLOCK_THREAD_CPUTIME_ID,
                                     [&] { bare_packets += feed(bare, settings.bitrate, slice); });
                library_packets += feed(library, settings.bitrate, slice);
            }
        });
        // The whole process less the bare loop: the stream's own thread is charged also for what it does
        // while the bare loop runs.
        library_us.push_back((whole_time - bare_time) / static_cast<double>(library_packets));
        bare_us.push_back(bare_time / static_cast<double>(bare_packets));
        ratios.push_back(library_us.back() / bare_us.back());
        sent += library_packets;
    }
    const double datagrams = server.total("datagrams") / server.total("packets");
    const auto [least, most] = std::ranges::minmax(ratios);
    std::printf("%4d Mbit/s %-36s %4.2f x bare (%4.2f to %4.2f); %4.2f against %4.2f us; "
                "%4.2f datagrams a packet; %.2f %% arrived\n",
                settings.bitrate / mbit, name, median(ratios) / datagrams, least / datagrams,
                most / datagrams, median(library_us) / datagrams, median(bare_us), datagrams,
                100 * server.total("packets") / static_cast<double>(sent));
}

void cpu()
{
    for (const int bitrate : {100 * mbit, 500 * mbit}) {
        compare_cpu("plain", {.bitrate = bitrate});
        compare_cpu("AES-128", {.bitrate = bitrate, .key = aes_key});
    }
}

void cpu_with_fec()
{
    stream_settings settings{.bitrate = 100 * mbit, .compressed = true, .fec_percent = 20};
    compare_cpu("compressed, 20 % FEC in 30 ms blocks", settings);
    settings.fec_block_ms = 10;
    compare_cpu("compressed, 20 % FEC in 10 ms blocks", settings);
}

void gigabit()
{
    constexpr int bitrate = 1000 * mbit;
    test_server server;
    // With the default latency, the packets to keep would be more than a stream may have.
    library_sender stream(server.port(), {.bitrate = bitrate, .latency_ms = 500});
    double sent = 0, cpu_us = 0;
    const double real_us = time_us(CLOCK_MONOTONIC, [&] {
        cpu_us = time_us(CLOCK_PROCESS_CPUTIME_ID,
                         [&] { sent = static_cast<double>(feed(stream, bitrate, 10s)); });
    });
    std::this_thread::sleep_for(500ms);
    std::printf(
        "one stream: %.0f Mbit/s on %.0f %% of a core; %.0f of %.0f packets arrived, %.0f by a resend\n",
        sent * rig::unit_size * 8 / real_us, 100 * cpu_us / real_us, server.total("packets"), sent,
        server.total("resent"));
}

/// The percent of a core that each of `count` streams takes. Each has a feeding thread of its own.
double cpu_for_each(int count, int bitrate)
{
    constexpr auto length = 5s;
    test_server server;
    std::list<library_sender> streams;
    while (std::ssize(streams) < count)
        streams.emplace_back(server.port(), stream_settings{.bitrate = bitrate});

    const auto feed_all = [&](milliseconds time) {
        std::vector<std::future<std::int64_t>> feeders;
        for (library_sender& stream : streams)
            feeders.push_back(std::async(std::launch::async, [&] { return feed(stream, bitrate, time); }));
        for (auto& feeder : feeders) feeder.get();
    };
    feed_all(warm_up_time(bitrate));
    return 100 * time_us(CLOCK_PROCESS_CPUTIME_ID, [&] { feed_all(length); }) / (length / 1us) / count;
}

void many_streams()
{
    const double one = cpu_for_each(1, 10 * mbit);
    const double each = cpu_for_each(64, 10 * mbit);
    std::printf("64 streams of 10 Mbit/s: each %.2f x one alone (%.2f against %.2f %% of a core)\n",
                each / one, each, one);
}

void idle()
{
    constexpr auto length = 5s;
    test_server server;
    const library_sender stream(server.port(), {});
    const double cpu_us = time_us(CLOCK_PROCESS_CPUTIME_ID, [&] { std::this_thread::sleep_for(length); });
    std::printf("an idle stream: %.3f %% of a core\n", 100 * cpu_us / (length / 1us));
}

void open_and_close()
{
    constexpr int rounds = 21;
    test_server server;
    std::vector<double> open_ms, close_ms;
    for (int round = 0; round < rounds; ++round) {
        std::optional<library_sender> stream;
        const stream_settings defaults{.compressed = true};
        open_ms.push_back(time_us(CLOCK_MONOTONIC, [&] { stream.emplace(server.port(), defaults); }) / 1000);
        feed(*stream, defaults.bitrate, 50ms);
        close_ms.push_back(time_us(CLOCK_MONOTONIC, [&] { stream.reset(); }) / 1000);
    }
    // A process's first open also sets up what every later one shares, so it is given apart.
    const double first_open = open_ms.front();
    open_ms.erase(open_ms.begin());
    const auto [fastest_open, slowest_open] = std::ranges::minmax(open_ms);
    const auto [fastest_close, slowest_close] = std::ranges::minmax(close_ms);
    std::printf("open: %.1f ms (%.1f to %.1f; the first %.1f ms); close: %.1f ms (%.1f to %.1f)\n",
                median(open_ms), fastest_open, slowest_open, first_open, median(close_ms), fastest_close,
                slowest_close);
}

/// Sends a stream with the default settings through 10 % loss.
void watch_memory(int periods, std::chrono::seconds period)
{
    const stream_settings defaults{.compressed = true};
    test_server server("--loss 10 --rtt 50");
    library_sender stream(server.port(), defaults);
    for (int passed = 1; passed <= periods; ++passed) {
        feed(stream, defaults.bitrate, period);
        std::printf(
            "8 Mbit/s at 10 %% loss, after %3d s: %.2f MiB resident (at most %.2f), %.2f MiB of it data\n",
            static_cast<int>(passed * period / 1s), memory_mib("VmRSS:"), memory_mib("VmHWM:"),
            memory_mib("RssAnon:"));
    }
}

std::string repair_at(int loss_percent, int fec_percent)
{
    const stream_settings settings{.bitrate = 10 * mbit, .latency_ms = 500, .fec_percent = fec_percent};
    test_server server("--rtt 50 --strict-latency --loss " + std::to_string(loss_percent));
    library_sender stream(server.port(), settings);
    const auto sent = static_cast<double>(feed(stream, settings.bitrate, 30s));
    std::this_thread::sleep_for(1s);

    const double lost = sent - server.total("packets");
    char line[200];
    std::snprintf(line, sizeof line,
                  "%2d %% loss, %2d %% FEC: residual loss %.3f %% (%.0f of %.0f); wire overhead %.1f %%; "
                  "%.0f duplicates",
                  loss_percent, fec_percent, 100 * lost / sent, lost, sent,
                  100 * (server.total("offered_bytes") / (sent * rig::unit_size) - 1),
                  server.total("duplicates"));
    return line;
}

void loss()
{
    std::vector<std::future<std::string>> runs;
    for (const int fec_percent : {0, 20})
        for (const int loss_percent : {5, 10, 20, 30})
            runs.push_back(std::async(std::launch::async, repair_at, loss_percent, fec_percent));
    for (auto& run : runs) std::puts(run.get().c_str());
}

/// What the host does about the rate control.
enum class host_kind { without_rate_control, ignores_the_target, follows_the_target };

/// A host plays a stream at twice what the link to the server carries, then waits out the latency so that
/// the last resends have their time, as examples/send_ts.c does, and closes. Offered is what the sender put
/// on the wire in that time, arrived the payload that the server took in.
std::string through_narrow_link(int latency_ms, host_kind host, bool strict_latency)
{
    constexpr int link_bitrate = 2 * mbit;
    constexpr auto length = 8s;
    constexpr double megabyte = 1e6;
    std::atomic<std::uint32_t> target = 0;
    const stream_settings settings{.bitrate = 4 * mbit,
                                   .latency_ms = latency_ms,
                                   .encoder_target =
                                       host == host_kind::without_rate_control ? nullptr : &target};
    test_server server("--bitrate " + std::to_string(link_bitrate) +
                       (strict_latency ? " --strict-latency" : ""));
    std::int64_t sent = 0;
    {
        library_sender stream(server.port(), settings);
        sent = host == host_kind::follows_the_target
                   ? feed_at(
                         stream, [&] { return std::int64_t{target.load()}; }, length)
                   : feed(stream, settings.bitrate, length);
        std::this_thread::sleep_for(milliseconds(latency_ms) + 1s);
    }
    const double given = static_cast<double>(sent) * rig::unit_size;
    const double offered = server.total("offered_bytes");
    const double arrived = server.total("bytes");

    constexpr std::string_view hosts[] = {"no rate control", "encoder control, the host ignores it",
                                          "encoder control, the host follows it"};
    char line[300];
    std::snprintf(line, sizeof line,
                  "%4d ms  %-36s  %-16s  host gave %4.2f MB; offered %5.1f MB (%4.1f x); "
                  "arrived %4.2f MB (%3.0f %%); lost %4.0f of %4lld packets",
                  latency_ms, hosts[static_cast<int>(host)].data(),
                  strict_latency ? "--strict-latency" : "default requests", given / megabyte,
                  offered / megabyte, offered / given, arrived / megabyte, 100 * arrived / given,
                  server.total("lost"), static_cast<long long>(sent));
    return line;
}

/// At a short latency and at the default one, with the test server's usual requests and with none after the
/// latency, for each kind of host. The runs are independent and go on at once.
void narrow_link()
{
    std::vector<std::future<std::string>> runs;
    for (const int latency_ms : {1000, 6000})
        for (const bool strict_latency : {false, true})
            for (const host_kind host : {host_kind::without_rate_control, host_kind::ignores_the_target,
                                         host_kind::follows_the_target})
                runs.push_back(
                    std::async(std::launch::async, through_narrow_link, latency_ms, host, strict_latency));
    std::puts("4 Mbit/s for 8 s into a 2 Mbit/s link (--bitrate 2M), by latency; MB of UDP payload, and "
              "offered in x of what the host gave");
    for (auto& run : runs) std::puts(run.get().c_str());
}

/// The test server's processor time for each datagram that it takes, with and without writing the payload
/// to a file, in turns.
void output_cost()
{
    constexpr int bitrate = 200 * mbit;
    constexpr int turns = 3;
    const test::temp_dir directory;
    std::map<bool, std::vector<double>> cpu_us;
    for (int turn = 0; turn < turns; ++turn) {
        for (const bool writes : {false, true}) {
            test_server server(writes ? "--output " + directory.file("payload") : "");
            {
                library_sender stream(server.port(), {.bitrate = bitrate});
                feed(stream, bitrate, 3s);
            }
            const double datagrams = server.total("datagrams");
            cpu_us[writes].push_back(server.cpu_seconds() * 1e6 / datagrams);
        }
    }
    std::printf("200 Mbit/s to the test server: %.2f us of its processor a datagram, %.2f with --output\n",
                median(cpu_us[false]), median(cpu_us[true]));
}

const std::map<std::string_view, void (*)()> measurements{
    {"cpu", cpu},
    {"fec", cpu_with_fec},
    {"gigabit", gigabit},
    {"streams", many_streams},
    {"idle", idle},
    {"open", open_and_close},
    {"memory", [] { watch_memory(1, 15s); }},
    {"soak", [] { watch_memory(10, 1min); }},
    {"loss", loss},
    {"narrow", narrow_link},
    {"output", output_cost},
};

}  // namespace
}  // namespace vemo::bench

int main(int count, char** arguments)
try {
    using vemo::bench::measurements;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto chosen = measurements.find(count == 2 ? arguments[1] : "");
    if (chosen != measurements.end()) return chosen->second(), 0;

    std::fputs("usage: stream_bench MEASUREMENT, which is one of:", stderr);
    for (const auto& [name, measure] : measurements) std::fprintf(stderr, " %s", name.data());
    std::fputs("\n", stderr);
    return 2;
} catch (const std::exception& error) {
    std::fprintf(stderr, "stream_bench: %s\n", error.what());
    return 1;
}
