/*
 * Plays a transport-stream file out to a server as if it were live, at a fixed rate, and prints each report
 * of the receiver.
 *
 *     send_ts FILE HOST:PORT STREAM_ID BITRATE
 *
 * HOST and PORT may also come as two arguments. FILE may be "-" for the standard input, which may be a pipe.
 * BITRATE is the rate at which the file is played out, in bit/s, or with k, M or G after it in thousands,
 * millions or billions of bit/s: 4000000, 4000k and 4M are the same. The file goes out at that rate from
 * start to end, whatever the time stamps in it say, so give the rate at which it was made. An IPv6 address
 * goes in brackets.
 *
 * A line is printed for each new report of the receiver, and the receiver chooses when it reports:
 * vemo_test_server does so each second, and at the start of a stream up to ten times a second, until the
 * sender's answers have shown it how their counts of the packets line up. A report lost on the way leaves a
 * gap. Its bitrate is what reached it over the network. That is less than BITRATE when the stream is padded
 * with null packets, because the library squeezes them out on the wire (`compressed`, on by default). When a
 * report counts more packets dropped than repaired and lost together, the difference is the packets that
 * were still missing when it was made: their resends were on the way. The round trip is never below 5 ms,
 * the least that the library counts, so it shows that on loopback.
 *
 * A server that has sent nothing for 3 s is said to be silent, each second, until it speaks again or the
 * library gives the session up: that takes 25 s of silence, and the line then gives the session's error.
 *
 * The end of the stream has had its time once its last datagram has gone, the latency of 1 s has passed, or
 * 15 round trips where that is longer, since a server asks for a lost packet many times before it gives it
 * up, and 1.2 s more in which the server gives up what it cannot repair. It follows round trips of up to
 * 4 s. It then waits up to 5 s and a round trip for the final report: one that the server made since, in
 * which every packet dropped by the network is repaired or lost, and the packets that the receiver holds and
 * those that it counts as lost make up the datagrams sent. The last line gives its figures. The exit status
 * is 0 when it counts no packet lost, and 3 when it counts some. It is 3 too when no final report came but
 * settled ones did, in which the receiver holds fewer packets than were sent: the last line says how many
 * never reached it. It is 1 when the stream fails, when no such report comes, or when the receiver counts
 * more packets than were sent, so that it cannot be told what arrived: the last line says which, and of a
 * server gone silent, since when. It is 2 for a command line that it cannot take.
 *
 * The first SIGINT or SIGTERM stops it: it sends no more, closes the stream, which tells the server that it
 * has ended, and says how much went out. It then exits with 130 after SIGINT and 143 after SIGTERM, as a
 * shell gives for a command that the signal ended. It stops the same way, with 141 as after SIGPIPE, when
 * its output goes to a pipe that has lost its reader, and says so on stderr. A second SIGINT or SIGTERM, or
 * a signal while it connects, ends it at once. A stop is seen also while it waits for a pipe that is idle.
 *
 * The library sends what it is given and does not check it, so a file that is not a whole number of 188-byte
 * packets, each starting with the sync byte 0x47, is refused before anything goes out.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include "arguments.h"
#include "reports.h"
#include "stopping.h"
#include "stream_end.h"

#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static const char synopsis[] = "FILE HOST:PORT STREAM_ID BITRATE";
static const char synopsis_apart[] = "FILE HOST PORT STREAM_ID BITRATE";

enum { PACKET_SIZE = 188, SYNC_BYTE = 0x47, DATAGRAM_SIZE = 7 * PACKET_SIZE, LATENCY_MS = 1000 };
/* The packets that are read at a time when a regular file is looked at before it is sent. */
enum { SCAN_PACKETS = 512 };
/* One datagram a second: a lower rate would leave the stream's buffers waiting for ever. */
enum { LEAST_BITRATE = DATAGRAM_SIZE * 8 };

/* What the least bitrate is, in the words of the usage and of a refusal. */
static const char* least_bitrate_is(void)
{
    static char text[40];
    snprintf(text, sizeof text, "a datagram of %d bytes a second", DATAGRAM_SIZE);
    return text;
}

/* The file that it plays, or the standard input. */
typedef struct input {
    const char* path;
    int descriptor;
} input;

/* A stream as it is played out, and what has been printed of it. */
typedef struct player {
    stream_handle* stream;
    int64_t start_us;
    server_watch watch;
    receiver_report report; /* the last one printed */
    int64_t silence_told_s; /* the last second of silence that was told */
    int64_t sent;           /* datagrams that the library took, each a media packet */
    int64_t bytes_sent;
    stream_end end;
} player;

/*
 * True when `size` bytes that begin at byte `offset` of the file are whole transport-stream packets, each
 * starting with the sync byte; otherwise says on stderr where they are not.
 */
static int is_whole_transport_stream(const char* path, const uint8_t* bytes, size_t size, int64_t offset)
{
    for (size_t at = 0; at < size; at += PACKET_SIZE) {
        if (size - at < PACKET_SIZE) {
            fprintf(stderr,
                    "%s: no transport stream: its last %zu bytes, from byte %" PRId64
                    ", are no whole packet of 188 bytes\n",
                    path, size - at, offset + (int64_t)at);
            return 0;
        }
        if (bytes[at] == SYNC_BYTE) continue;
        fprintf(stderr,
                "%s: no transport stream: byte %" PRId64
                " is 0x%02x, where the sync byte 0x47 of a 188-byte packet belongs\n",
                path, offset + (int64_t)at, bytes[at]);
        return 0;
    }
    return 1;
}

/* Opens the file, or takes the standard input for "-". Says on stderr why it cannot: false then. */
static int open_input(const char* path, input* in)
{
    const int standard = strcmp(path, "-") == 0;
    in->path = standard ? "stdin" : path;
    in->descriptor = standard ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    struct stat about;
    if (in->descriptor < 0 || fstat(in->descriptor, &about) != 0) {
        perror(in->path);
        return 0;
    }
    if (S_ISDIR(about.st_mode)) {
        fprintf(stderr, "%s: is a directory, where a transport-stream file belongs\n", in->path);
        return 0;
    }
    return 1;
}

static void close_input(input* in)
{
    if (in->descriptor > STDERR_FILENO) close(in->descriptor);
    in->descriptor = -1;
}

/*
 * Reads until `bytes` holds `size` of them, the input ends, reading fails or a stop is asked for, and returns
 * how many it holds; *failed is then the error, or 0. A pipe may stay idle for long, so it is waited for
 * LOOK_US at a time: a stop is seen meanwhile, whichever thread its signal came to.
 */
static size_t read_input(const input* in, uint8_t* bytes, size_t size, int* failed)
{
    size_t got = 0;
    *failed = 0;
    while (got < size && !stop_requested()) {
        struct pollfd ready = {.fd = in->descriptor, .events = POLLIN};
        const int polled = poll(&ready, 1, LOOK_US / 1000);
        if (polled < 0 && errno != EINTR) {
            *failed = errno;
            break;
        }
        if (polled <= 0) continue;
        const ssize_t count = read(in->descriptor, bytes + got, size - got);
        if (count == 0) break;
        if (count > 0)
            got += (size_t)count;
        else if (errno != EINTR && errno != EAGAIN) {
            *failed = errno;
            break;
        }
    }
    return got;
}

/* Prints the receiver's report if it is new, or how long the server has been silent, each second. */
static void print_news(player* player)
{
    const double elapsed_s = (double)(monotonic_us() - player->start_us) / SECOND_US;
    receiver_report report;
    const int64_t silent_s = silent_seconds(&player->watch);
    if (read_report(player->stream, &report) && !same_figures(&report, &player->report)) {
        player->report = report;
        printf("%4.1f s  ", elapsed_s);
        print_report(&report);
    } else if (silent_s > player->silence_told_s) {
        printf("%4.1f s  no report from the server for %" PRId64 " s\n", elapsed_s, silent_s);
    }
    player->silence_told_s = silent_s;
    fflush(stdout);
}

/* Prints the news until the wait for the final report is over, and says why if the stream fails
   meanwhile. A stop ends the wait too. */
static vemo_result watch_end(player* player)
{
    for (int64_t look_us = monotonic_us(); !stop_requested(); look_us += LOOK_US) {
        sleep_until(look_us);
        if (stop_requested()) break;
        const vemo_result result = session_error(player->stream, &player->watch);
        if (result != VEMO_OK) {
            print_failure("the stream failed", result);
            return result;
        }
        print_news(player);
        if (look_at_end(&player->end, player->stream)) return VEMO_OK;
    }
    return VEMO_OK;
}

/*
 * Sends a datagram, and again after the time of one datagram for as long as the shaper's queue is full: that
 * refuses the one call, and is no failure of the stream. Each send is preceded by a look at the status,
 * which is how a host learns why a session failed. A stop leaves the datagram unsent: `taken` says whether
 * it went.
 */
static vemo_result send_datagram(player* player, const uint8_t* datagram, size_t size, int32_t time_90khz,
                                 int32_t bitrate, int* taken)
{
    *taken = 0;
    while (!stop_requested()) {
        /* A live host would keep sending after a failure, which makes the library reconnect. */
        vemo_result result = session_error(player->stream, &player->watch);
        if (result != VEMO_OK) {
            print_failure("the stream failed", result);
            return result;
        }
        result = vemo_send_frame(player->stream, datagram, (int32_t)size, time_90khz);
        *taken = is_taken(result);
        if (*taken) return VEMO_OK;
        if (result != VEMO_QUEUE_FULL) {
            print_failure("vemo_send_frame failed", result);
            return result;
        }
        sleep_until(monotonic_us() + (int64_t)size * 8 * SECOND_US / bitrate);
    }
    return VEMO_OK;
}

/*
 * Plays the file out, from the datagram already read, and waits for the final report; or returns VEMO_OK
 * when a stop is asked for, which leaves the rest unsent.
 */
static vemo_result play(player* player, const input* in, uint8_t* datagram, size_t size, int32_t bitrate)
{
    int64_t next_look_us = LOOK_US;
    int failed = 0;
    for (; size > 0 && !stop_requested(); size = read_input(in, datagram, DATAGRAM_SIZE, &failed)) {
        /* A regular file was looked at whole before, but a pipe shows what it holds only now. */
        if (!is_whole_transport_stream(in->path, datagram, size, player->bytes_sent))
            return VEMO_ERROR_LOCAL_FILE;
        const int64_t position_us = player->bytes_sent * 8 * SECOND_US / bitrate;
        const int32_t time_90khz = (int32_t)(position_us * 9 / 100 % INT32_MAX);
        sleep_until(player->start_us + position_us);
        if (stop_requested()) return VEMO_OK;
        int taken = 0;
        const vemo_result result = send_datagram(player, datagram, size, time_90khz, bitrate, &taken);
        if (result != VEMO_OK || !taken) return result;
        ++player->sent;
        player->bytes_sent += (int64_t)size;
        if (position_us >= next_look_us) {
            print_news(player);
            next_look_us += LOOK_US;
        }
    }
    if (stop_requested()) return VEMO_OK;
    if (failed) {
        fprintf(stderr, "%s: cannot be read: %s\n", in->path, strerror(failed));
        return VEMO_ERROR_LOCAL_FILE;
    }
    /* Closing ends the resends, so the last packets first get their time to be repaired, and the receiver
       its time to report how the stream ended. */
    player->end = start_end(monotonic_us(), LATENCY_MS, player->sent);
    return watch_end(player);
}

static vemo_result open_stream(const char* host, uint16_t port, const char* stream_id, int32_t bitrate,
                               stream_handle** stream)
{
    const int32_t host_length = (int32_t)strlen(host);
    vemo_stream_config config = {0};
    vemo_prepare_configuration(&config, NULL, NULL);
    config.sz_hosts = &host;
    config.host_lens = &host_length;
    config.ports = &port;
    config.num_hosts = 1;
    config.sz_stream_id = stream_id;
    config.stream_id_len = (int32_t)strlen(stream_id);
    config.max_bitrate = bitrate;
    config.max_latency = LATENCY_MS;
    return vemo_open_stream(NULL, stream, config);
}

/*
 * Reads the first datagram of the file and, where the file is a regular one, looks at the rest too, then
 * goes back to the second datagram. Says on stderr why it cannot be sent: false then. The library does not
 * check what it sends, and a server would store anything else as it came.
 */
static int read_first_datagram(const input* in, uint8_t* datagram, size_t* size)
{
    int failed = 0;
    *size = read_input(in, datagram, DATAGRAM_SIZE, &failed);
    if (failed || *size == 0) {
        fprintf(stderr, "%s: %s%s, so there is nothing to send\n", in->path,
                failed ? "cannot be read: " : "is empty", failed ? strerror(failed) : "");
        return 0;
    }
    if (!is_whole_transport_stream(in->path, datagram, *size, 0)) return 0;
    struct stat about;
    if (fstat(in->descriptor, &about) != 0 || !S_ISREG(about.st_mode)) return 1;
    /* Many packets at a time: a long file is looked at whole before the stream starts. */
    static uint8_t rest[SCAN_PACKETS * PACKET_SIZE];
    int64_t offset = (int64_t)*size;
    for (size_t got; (got = read_input(in, rest, sizeof rest, &failed)) > 0; offset += (int64_t)got)
        if (!is_whole_transport_stream(in->path, rest, got, offset)) return 0;
    if (failed || lseek(in->descriptor, (off_t)*size, SEEK_SET) != (off_t)*size) {
        fprintf(stderr, "%s: cannot be read: %s\n", in->path, strerror(failed ? failed : errno));
        return 0;
    }
    return 1;
}

static void print_usage(const char* program)
{
    printf(
        "usage: %s %s\n"
        "       %s %s\n"
        "Plays FILE, a transport stream, out to the server at HOST:PORT as the stream STREAM_ID, in real\n"
        "time at the fixed rate BITRATE, and prints the receiver's reports. The file goes out at that rate\n"
        "whatever its time stamps say, so give the rate at which it was made: ffprobe's format=bit_rate\n"
        "tells it. A file that is not a whole number of 188-byte packets, each starting with the sync byte\n"
        "0x47, is refused before anything goes out, as the library sends what it is given. FILE may be -\n"
        "for the standard input, such as a pipe. An IPv6 address goes in brackets: [::1]:5000.\n"
        "BITRATE is from %d bit/s (%s) to %d, in bit/s or with k, M or G\n"
        "after it: 4000000, 4000k and 4M are the same.\n"
        "There is no rate control: on a link narrower than BITRATE every resend that the server asks for\n"
        "still goes out, so the stream puts many times its size on the wire (docs/host-guide.md gives the\n"
        "figures).\n",
        program, synopsis, program, synopsis_apart, LEAST_BITRATE, least_bitrate_is(), INT32_MAX);
    print_stream_statuses(LATENCY_MS, 1);
}

/* Says that a signal stopped the stream, and how much of the file went out before. */
static void print_stopped(const player* player, int32_t bitrate)
{
    fprintf(stop_line_output(),
            "Stopped by %s: %" PRId64 " datagrams sent, %" PRId64 " bytes, %.1f s of the file; the stream is "
            "closed.\n",
            signal_name(stop_signal_number), player->sent, player->bytes_sent,
            (double)player->bytes_sent * 8 / bitrate);
}

int main(int argc, char** argv)
{
    const char* program = argv[0];
    if (asks_for_help(argc, argv)) {
        print_usage(program);
        return 0;
    }
    const int option = refuse_options(program, synopsis, argc, argv);
    if (option) return option;
    if (argc != 5 && argc != 6) return refuse_count(program, synopsis, argc - 1, 4);
    const int apart = argc == 6;
    const char* host = NULL;
    uint16_t port = 0;
    const int refused = read_address(program, synopsis, argv + 2, apart, &host, &port);
    if (refused) return refused;
    const char* stream_id = argv[argc - 2];
    int64_t bitrate = 0;
    const int refused_bitrate = read_bitrate_argument(program, synopsis, argv[argc - 1], LEAST_BITRATE,
                                                      least_bitrate_is(), INT32_MAX, &bitrate);
    if (refused_bitrate) return refused_bitrate;

    input in;
    uint8_t datagram[DATAGRAM_SIZE];
    size_t size = 0;
    if (!open_input(argv[1], &in) || !read_first_datagram(&in, datagram, &size)) {
        close_input(&in);
        return STATUS_FAILED;
    }

    stop_on_signals(program);
    vemo_configure_logging(VEMO_LOG_ERROR, print_log_line, NULL);
    player player = {.watch = start_watch()};
    char what[300];
    snprintf(what, sizeof what, "the stream %s", stream_id);
    start_connecting(host, port, what);
    const vemo_result result = open_stream(host, port, stream_id, (int32_t)bitrate, &player.stream);
    end_connecting();
    int status = STATUS_FAILED;
    if (result == VEMO_OK) {
        player.start_us = monotonic_us();
        const vemo_result played = play(&player, &in, datagram, size, (int32_t)bitrate);
        if (stop_requested()) {
            vemo_close_stream(player.stream);
            print_stopped(&player, (int32_t)bitrate);
            close_input(&in);
            return stopped_status();
        }
        if (played == VEMO_OK) status = print_final_report(&player.end, &player.watch);
        vemo_close_stream(player.stream);
    } else {
        print_failure("vemo_open_stream failed", result);
    }
    close_input(&in);
    return status;
}
