// vemo_test_server: the test receiver, behind the lossy link if asked, as a process of its own.
// The demo and the benchmarks use it. It listens on loopback, 127.0.0.1 and ::1, and is never installed.

#include "examples/common.h"
#include "support/rig/free_port.h"
#include "support/rig/lossy_link.h"
#include "support/rig/receiver.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace vemo::rig;

constexpr std::string_view usage = R"(usage: vemo_test_server [option]...
  --port N         listen on this port of 127.0.0.1 and ::1, from 1 to 65535 (default: one free on both,
                   from 40001 to 60999)
  --loss PERCENT   lose this share of the datagrams, each way: from 0 to 100, such as 2.5
  --burst N        lose them in runs of N, from 1 to 1000 (default 1)
  --rtt MS         add this round-trip time, from 0 to 10000 ms
  --bitrate BPS    put a bottleneck on the way to the server, in bit/s: 2M is 2 Mbit/s, 500k and 1G work too
  --strict-latency give a packet up when the latency has passed, however few tries it has had
  --seed N         seed of the losses, from 0 to 4294967295 (default 1)
  --key HEX        the payload key, 16, 24 or 32 bytes in hex; AES unless --chacha20 is given. A stream
                   that comes in the clear is still taken: its line says "cipher=none"
  --chacha20       take the --key for ChaCha20, which then needs 32 bytes
  --dtls           speak DTLS only, with a self-signed certificate; the examples verify the server's
                   certificate, and so fail against it with VEMO_ERROR_CERTIFICATE (-24)
  --output FILE    write the payload there as it arrives: emptied first if it exists, and every session of
                   this run appended to it in turn. One that cannot be opened ends the server at once
  --count-only     do not hash the payload
  --sessions N     exit when N sessions have ended, from 0 to 1000000 (default 0: never)
  --seconds N      exit after this time at the latest, from 1 to 604800, a week (default 3600)
  --quiet          print no statistics each second
  --help, -h       print this and exit, whatever else is given

An upload ends when the server has the whole file and the sender has gone quiet. The server keeps what each
upload left while it runs, and offers the next upload of the same name and size to go on from there; a
server started again holds nothing, so an upload stopped with Ctrl-C starts again from 0 against it.

A session whose sender sends nothing for 30 s ends as one whose sender is gone, killed or cut off without a
word, and its line adds "tail=unchecked". The library gives a silent server 25 s by default (its `timeout`)
before it gives the stream up, so a stream that an outage cuts off for less keeps its session: what was
lost is counted and what follows is stored. The connect request does not carry the stream's own `timeout`,
so a sender that sets one above 29 s may outlast its session here. A sender that is heard again after its
session has ended is told that it has, which fails its stream at once (with auto_reconnect the library then
opens a new session at a later send); the line of the session that had ended counts what came late as
"after_end=N after_end_bytes=B".

The default port keeps clear of 30001 to 40000, where the library picks the local ports of its streams.
The first line of output is "port N". The last ones are one "session ..." for each session, after a
"link ..." with what the senders put on the wire if there are impairments. A stream's line says how its
payloads came: "cipher=none" in the clear, or the cipher that they were decrypted with, such as
"cipher=aes-128-ctr" or "cipher=chacha20"; "cipher=unknown" when the server has no key for them, and then
they are counted as "malformed" and not stored. Inside DTLS it says "dtls" or "dtls+" and the cipher.

A stream's first and last packets may be lost with nothing before or after them to show it. So the server
asks the sender for its count at once, then while a stream is quiet every 50 ms and a round trip, for as
long as the quiet lasts: the count shows where the stream started and how far it went, and the packets that
it shows missing are asked for, and counted in "lost" where they never come. A stream's line with no mark
vouches for every packet that its sender sent: each one is here or counted in "lost". That holds for a host
that waits, after its last packet, its max_latency before it closes, as vemo.h asks, and the examples wait
longer, for a report that settles the stream. Otherwise the line adds "tail=unchecked": packets may be
missing that "lost" does not count. A stream's line adds it when
  - no answer to a report came after the sender's last packet before it closed: it closed sooner than its
    max_latency after the count, as a sender stopped by SIGINT or SIGTERM does, or a report or its answer was
    lost then, or answers had stopped for longer than that cadence, two round trips and 100 ms;
  - its sender was gone, killed or cut off, or its session still open when the server stopped;
  - its first packets never came and no answer showed that the sender had used their numbers, as may happen
    to a session that the library opens again after an outage, numbering on from the one before: a
    warning names how many are left out of "lost";
  - FEC blurs the count, as FEC lost on the way or sent again as padding does;
  - a count names more packets than the latency holds, and a warning says so.
An upload's line adds it when the upload's last packet never came, or when the server stops before the
upload has ended: soon after its last byte, before its sender has gone quiet.

It exits with 0 when done, 2 for a command line that it cannot take, and 1 when it cannot serve or cannot
write the whole payload to the --output file. A file that cannot be opened at the start is named on stderr
with the reason, and the server exits with 1 at once; one that fails later is named so too, and the server
goes on serving and counting without it. SIGINT and SIGTERM stop it early: it prints the lines above
for the sessions so far, open ones included, and exits as it would when done.
)";
// The usage names both ranges.
static_assert(server_ports.first == 40001 && server_ports.last == 60999 &&
              library_local_ports.first == 30001 && library_local_ports.last == 40000);

// The library gives up a silent server after its `timeout`, 25 s unless the host sets another, and checks
// it each second. The connect request does not say the stream's own, so a silent stream is given longer.
constexpr auto sender_gone_after = 30s;

struct settings {
    receiver_options receiver{.keeps = keep::digest, .gone_after = sender_gone_after, .resume_uploads = true};
    std::optional<impairment> impaired;
    std::uint16_t port = 0;
    std::uint32_t seed = 1;
    std::string output;
    std::size_t sessions = 0;
    duration time_limit = 1h;
    bool dtls = false;
    bool quiet = false;
};

/// A command line that the server cannot take. The usage follows the line only for an option that does not
/// exist.
struct refusal : std::runtime_error {
    refusal(const std::string& line, bool with_usage = false)
        : std::runtime_error(line), with_usage(with_usage)
    {}
    bool with_usage;
};

std::atomic<bool> interrupted = false;

[[noreturn]] void refuse(std::string_view option, std::string_view value, std::string_view expected)
{
    throw refusal(std::string(option) + ": \"" + std::string(value) + "\" is not " + std::string(expected));
}

template <class whole_number = std::int64_t>
whole_number whole(std::string_view option, const char* value, std::int64_t least, std::int64_t most,
                   std::string_view unit = "")
{
    std::int64_t number = 0;
    if (!read_whole(value, least, most, &number))
        refuse(option, value,
               "a whole number" + std::string(unit) + " from " + std::to_string(least) + " to " +
                   std::to_string(most));
    return static_cast<whole_number>(number);
}

std::uint64_t bitrate(std::string_view option, const char* value)
{
    const std::int64_t number = read_bitrate(value);
    if (number <= 0) refuse(option, value, "a bitrate such as 2M");
    return static_cast<std::uint64_t>(number);
}

double percent(std::string_view option, const char* value)
{
    double number = 0;
    if (!read_decimal(value, 0, 100, &number)) refuse(option, value, "a percentage from 0 to 100");
    return number;
}

std::uint16_t port(std::string_view option, const char* value)
{
    const std::uint16_t number = read_port(value);
    if (number == 0) refuse(option, value, "a port from 1 to 65535");
    return number;
}

std::string file_name(std::string_view option, const char* value)
{
    if (*value == '\0') refuse(option, value, "a file name");
    return value;
}

bytes key(std::string_view option, std::string_view value)
{
    const bool hex = value.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    if (!hex || (value.size() != 32 && value.size() != 48 && value.size() != 64))
        refuse(option, value, "a key of 16, 24 or 32 bytes in hex");
    return from_hex(value);
}

settings parse(std::span<char*> arguments)
{
    settings parsed;
    std::string key_text;
    const auto link = [&]() -> impairment& {
        return parsed.impaired ? *parsed.impaired : parsed.impaired.emplace();
    };
    for (auto next = arguments.begin(); next != arguments.end();) {
        const std::string option = *next++;
        const auto value = [&]() -> const char* {
            if (next == arguments.end()) throw refusal(option + " needs a value");
            return *next++;
        };
        // clang-format off
        if (option == "--port") parsed.port = port(option, value());
        else if (option == "--loss") link().loss = percent(option, value()) / 100;
        else if (option == "--burst") link().burst_length = whole<int>(option, value(), 1, 1000);
        else if (option == "--rtt")
            link().delay = whole(option, value(), 0, 10'000, " of milliseconds") * 500us;
        else if (option == "--bitrate") link().bitrate = bitrate(option, value());
        else if (option == "--strict-latency") parsed.receiver.least_requests = 0;
        else if (option == "--seed") parsed.seed = whole<std::uint32_t>(option, value(), 0, UINT32_MAX);
        else if (option == "--key") parsed.receiver.payload_key = key(option, key_text = value());
        else if (option == "--chacha20") parsed.receiver.payload_cipher = cipher_family::chacha20;
        else if (option == "--dtls") parsed.dtls = true;
        else if (option == "--output") parsed.output = file_name(option, value());
        else if (option == "--count-only") parsed.receiver.keeps = keep::counts;
        else if (option == "--sessions") parsed.sessions = whole<std::size_t>(option, value(), 0, 1'000'000);
        else if (option == "--seconds")
            parsed.time_limit = whole(option, value(), 1, 604'800, " of seconds") * 1s;
        else if (option == "--quiet") parsed.quiet = true;
        else throw refusal('"' + option + "\" is not an option", true);
        // clang-format on
    }
    const std::size_t key_size = parsed.receiver.payload_key.size();
    if (parsed.receiver.payload_cipher == cipher_family::chacha20) {
        if (key_size == 0)
            throw refusal("--chacha20 needs --key: the server takes no other key for ChaCha20");
        if (key_size != 32) refuse("--key", key_text, "a key of 32 bytes in hex, which ChaCha20 needs");
    }
    return parsed;
}

void print_progress(const recording& seen)
{
    for (const session_record& each : seen.sessions)
        if (!each.ended)
            std::cout << "receiver: " << each.last_report.bitrate / 1000 << " kbit/s, " << each.delivered
                      << " packets delivered, " << each.resend_recovered << " resent, " << each.fec_recovered
                      << " repaired by FEC, " << each.lost << " lost" << std::endl;
}

/// How the stream's payloads came: "none" in the clear, or the cipher that they were decrypted with, or
/// "unknown" when the server had no key for them; with "dtls+" in front inside DTLS, and a count of those
/// that came in the clear where only some did.
std::string cipher_of(const session_record& session)
{
    std::string said = session.secure ? "dtls+" : "";
    if (session.encrypted_payloads == 0) return session.secure ? "dtls" : "none";
    said += session.cipher.empty() ? "unknown" : session.cipher;
    if (session.clear_payloads > 0) said += " clear=" + std::to_string(session.clear_payloads);
    return said;
}

void print_summary(const session_record& session, bool hashed)
{
    std::cout << "session stream=" << session.request.stream << " bytes=" << session.payload_bytes
              << " packets=" << session.delivered << " datagrams=" << session.traffic.packets()
              << " wire_bytes=" << session.traffic.wire_bytes << " resent=" << session.resend_recovered
              << " repaired=" << session.fec_recovered << " duplicates=" << session.duplicates
              << " lost=" << session.lost;
    // A session that has not ended may yet have had more to send.
    if (!session.tail_checked || !session.ended) std::cout << " tail=unchecked";
    if (session.datagrams_after_end > 0)
        std::cout << " after_end=" << session.datagrams_after_end
                  << " after_end_bytes=" << session.bytes_after_end;
    if (!session.request.upload) std::cout << " cipher=" << cipher_of(session);
    std::cout << " malformed=" << session.malformed;
    if (hashed) std::cout << " sha256=" << session.digest.hex();
    std::cout << std::endl;
}

/// The payload file. It is written as the payload comes, and flushed at most every 100 ms, so that one who
/// watches it sees it grow without a system call for each payload. The buffer is the file's own: it takes a
/// payload in one copy, and a failed write leaves the reason in errno. A file that cannot be written is said
/// once on stderr and then left alone, while the server goes on serving and counting; `failed` tells the
/// exit status. Used under the receiver's mutex.
class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    ~output_file() { close(); }

    /// Throws when the file cannot be opened.
    void open(const std::string& path)
    {
        m_path = path;
        m_descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_descriptor < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        m_buffered.reserve(buffer_size);
    }
    void write(byte_view payload)
    {
        if (!writable()) return;
        if (m_buffered.size() + payload.size() > buffer_size) write_out();
        m_buffered.insert(m_buffered.end(), payload.begin(), payload.end());
        flush_if_due();
    }
    void flush_if_due()
    {
        if (!m_buffered.empty() && clock::now() - m_flushed_at >= flush_interval) flush();
    }
    void flush()
    {
        if (!writable()) return;
        write_out();
        m_flushed_at = clock::now();
    }
    /// Writes what is left and closes the file; a close can report a write that failed late.
    void close()
    {
        flush();
        if (m_descriptor < 0) return;
        if (::close(m_descriptor) != 0 && !m_failed) fail();
        m_descriptor = -1;
    }
    bool failed() const { return m_failed; }

private:
    static constexpr std::size_t buffer_size = 1 << 20;
    static constexpr auto flush_interval = 100ms;

    bool writable() const { return m_descriptor >= 0 && !m_failed; }

    void write_out()
    {
        for (byte_view rest = m_buffered; !rest.empty();) {
            const ssize_t written = ::write(m_descriptor, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return fail();
            rest = rest.subspan(static_cast<std::size_t>(written));
        }
        m_buffered.clear();
    }

    void fail()
    {
        if (errno == 0) errno = EIO;
        std::cerr << "vemo_test_server: cannot write " << m_path << ": " << std::strerror(errno)
                  << "; the payload is no longer written there" << std::endl;
        m_failed = true;
        m_buffered.clear();
        m_buffered.shrink_to_fit();
    }

    std::string m_path;
    int m_descriptor = -1;
    bool m_failed = false;
    bytes m_buffered;
    time_point m_flushed_at = clock::now();
};

/// Serves until done, and prints what the sessions left.
void serve(settings& wanted, output_file& output)
{
    // The count of a lost tail is asked for on any path, but the blind probe, which asks for numbers that
    // may never have been sent, only once a session has seen its path lose packets. With --loss the server
    // loses them itself from the start, so the probe is on at once. A --bitrate bottleneck loses them too,
    // but only while a stream is wider than it: the probe then starts with the first loss that it sees.
    wanted.receiver.probe_tail = wanted.impaired && wanted.impaired->loss > 0;
    wanted.receiver.local.port = wanted.impaired ? 0 : wanted.port;
    wanted.receiver.ipv6_too = true;

    receiver server(wanted.receiver);
    std::optional<lossy_link> link;
    if (wanted.impaired) {
        link_settings rules = link_settings::both_ways(*wanted.impaired);
        rules.to_sender.bitrate = 0;
        link.emplace(server.local(), rules, wanted.seed, wanted.port, server.listens_on_ipv6());
    }
    std::cout << "port " << (link ? link->port() : server.port()) << std::endl;
    // After the port, which is the first line of the output.
    if (!server.listens_on_ipv6())
        std::cerr << "vemo_test_server: this machine has no IPv6 loopback address, so the server listens on "
                     "127.0.0.1 alone"
                  << std::endl;

    const time_point deadline = clock::now() + wanted.time_limit;
    std::size_t ended_before = 0;
    const auto finished = [&](const recording& seen) {
        const std::size_t ended = std::ranges::count_if(seen.sessions, &session_record::ended);
        const bool done =
            interrupted || clock::now() > deadline || (wanted.sessions > 0 && ended >= wanted.sessions);
        // Runs under the receiver's mutex, so the output may be flushed here too: at a session's end and at
        // the server's, and after a last payload that no other one follows.
        if (done || ended != ended_before) output.flush();
        ended_before = ended;
        output.flush_if_due();
        return done;
    };
    while (!server.wait_until(finished, 1s))
        if (!wanted.quiet) print_progress(server.recorded());
    if (link) {
        const link_counts counts = link->counts(direction::to_server);
        std::cout << "link offered_bytes=" << counts.passed_bytes + counts.dropped_bytes << std::endl;
    }
    for (const session_record& each : server.recorded().sessions) {
        for (const std::string& warning : each.warnings) std::cerr << "vemo_test_server: " << warning << '\n';
        print_summary(each, wanted.receiver.keeps == keep::digest);
    }
}

/// Returns false when something that was asked for was not done: the output not written whole.
bool serve(settings wanted)
{
    output_file output;
    if (!wanted.output.empty()) {
        output.open(wanted.output);
        wanted.receiver.on_payload = [&](int, byte_view payload) { output.write(payload); };
    }
    serve(wanted, output);
    // The receiver has stopped, so nothing writes any more.
    output.close();
    return !output.failed();
}

}  // namespace

int main(int count, char** arguments)
{
    for (const int number : {SIGINT, SIGTERM}) std::signal(number, [](int) { interrupted = true; });
    // As in the examples, a request for the usage is taken whatever else the command line says.
    if (asks_for_help(count, arguments)) {
        std::cout << usage;
        return 0;
    }
    settings wanted;
    try {
        wanted = parse(std::span(arguments, count).subspan(1));
    } catch (const refusal& refused) {
        std::cerr << "vemo_test_server: " << refused.what() << "\n";
        if (refused.with_usage) std::cerr << "\n" << usage;
        return 2;
    }
    try {
        if (wanted.dtls) wanted.receiver.dtls = dtls_identity::self_signed();
        return serve(std::move(wanted)) ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "vemo_test_server: " << error.what() << std::endl;
        return 1;
    }
}
