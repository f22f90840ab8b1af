/*
 * What the examples share: the name of a result, the reading of a command line, what a host sees of its
 * server while it sends, and what the exit status says. Each example includes it from its own folder.
 */
#ifndef VEMO_EXAMPLES_COMMON_H
#define VEMO_EXAMPLES_COMMON_H

#include <vemo.h>

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The exit statuses. Only the two that stream tell a stream with packets lost for good from a whole one,
   and they judge it by the receiver's final report, which print_final_report() tells of. */
enum {
    STATUS_DELIVERED = 0, /* done: the server has the file, or the final report counts no packet lost */
    STATUS_FAILED = 1, /* the input, the stream or the upload failed, or no final report told how it ended */
    STATUS_USAGE = 2,  /* a command line that it cannot take */
    STATUS_LOST = 3,   /* the stream went out, but reports made after its end show packets that it lacks */
    /* Stopped by a signal, and the stream closed: this and the signal's number, as a shell gives for a
       command that the signal ended, so 130 after SIGINT, 143 after SIGTERM and 141 after SIGPIPE. */
    STATUS_STOPPED = 128
};

/* The name of a result, as vemo.h gives it. */
static inline const char* result_name(vemo_result result)
{
    switch (result) {
    case VEMO_OK: return "VEMO_OK";
    case VEMO_INVALID_ARGUMENT: return "VEMO_INVALID_ARGUMENT";
    case VEMO_REDIRECTED: return "VEMO_REDIRECTED";
    case VEMO_QUEUE_FULL: return "VEMO_QUEUE_FULL";
    case VEMO_QUEUE_FLUSHED: return "VEMO_QUEUE_FLUSHED";
    case VEMO_ERROR: return "VEMO_ERROR";
    case VEMO_ERROR_TIMEOUT: return "VEMO_ERROR_TIMEOUT";
    case VEMO_ERROR_NOT_CONNECTED: return "VEMO_ERROR_NOT_CONNECTED";
    case VEMO_ERROR_AUTHENTICATION: return "VEMO_ERROR_AUTHENTICATION";
    case VEMO_ERROR_PROTOCOL: return "VEMO_ERROR_PROTOCOL";
    case VEMO_ERROR_SERVER_FULL: return "VEMO_ERROR_SERVER_FULL";
    case VEMO_ERROR_END_OF_FILE: return "VEMO_ERROR_END_OF_FILE";
    case VEMO_ERROR_NOT_SUPPORTED: return "VEMO_ERROR_NOT_SUPPORTED";
    case VEMO_ERROR_RESOLVE: return "VEMO_ERROR_RESOLVE";
    case VEMO_ERROR_NETWORK: return "VEMO_ERROR_NETWORK";
    case VEMO_ERROR_NO_SOURCE: return "VEMO_ERROR_NO_SOURCE";
    case VEMO_ERROR_LOCAL_FILE: return "VEMO_ERROR_LOCAL_FILE";
    case VEMO_ERROR_REMOTE_FILE: return "VEMO_ERROR_REMOTE_FILE";
    case VEMO_ERROR_UPLOAD_REFUSED: return "VEMO_ERROR_UPLOAD_REFUSED";
    case VEMO_ERROR_CERTIFICATE: return "VEMO_ERROR_CERTIFICATE";
    default: return "an unknown result";
    }
}

/* What read_bitrate_into() found. */
typedef enum bitrate_reading {
    BITRATE_READ,      /* a number of bit/s, which may still be out of an example's range */
    BITRATE_MALFORMED, /* no whole number with k, M or G or nothing after it */
    BITRATE_TOO_HIGH   /* more than any 64-bit count of bit/s */
} bitrate_reading;

/* A whole number of bit/s, with k, M or G after it for thousands, millions or billions. */
static inline bitrate_reading read_bitrate_into(const char* text, int64_t* bitrate)
{
    static const char* const units[] = {"", "k", "M", "G"};
    if (!isdigit((unsigned char)*text)) return BITRATE_MALFORMED;
    char* unit = NULL;
    errno = 0;
    const long long number = strtoll(text, &unit, 10);
    const int overflowed = errno == ERANGE;
    int64_t scale = 1;
    for (size_t i = 0; i < sizeof units / sizeof *units; ++i, scale *= 1000) {
        if (strcmp(unit, units[i]) != 0) continue;
        if (overflowed || number > INT64_MAX / scale) return BITRATE_TOO_HIGH;
        *bitrate = number * scale;
        return BITRATE_READ;
    }
    return BITRATE_MALFORMED;
}

/* The same, or 0 when the text is none or the number too high. */
static inline int64_t read_bitrate(const char* text)
{
    int64_t bitrate = 0;
    return read_bitrate_into(text, &bitrate) == BITRATE_READ ? bitrate : 0;
}

/* A whole number from 1 to 65535, or 0. */
static inline uint16_t read_port(const char* text)
{
    char* end = NULL;
    errno = 0;
    const long number = isdigit((unsigned char)*text) ? strtol(text, &end, 10) : 0;
    return end && *end == '\0' && errno == 0 && number <= UINT16_MAX ? (uint16_t)number : 0;
}

/* A whole number in decimal digits alone, with no sign, from least to most; false, leaving *number,
 * otherwise. */
static inline int read_whole(const char* text, int64_t least, int64_t most, int64_t* number)
{
    char* end = NULL;
    errno = 0;
    const long long value = isdigit((unsigned char)*text) ? strtoll(text, &end, 10) : 0;
    if (!end || *end != '\0' || errno != 0 || value < least || value > most) return 0;
    *number = value;
    return 1;
}

/*
 * A decimal number such as "25", "29.97" or ".5", from least to most: digits with at most one point, and no
 * sign, exponent or hexadecimal. False, leaving *number, otherwise.
 */
static inline int read_decimal(const char* text, double least, double most, double* number)
{
    const size_t digits = strspn(text, "0123456789");
    const size_t fraction = text[digits] == '.' ? strspn(text + digits + 1, "0123456789") : 0;
    const size_t length = digits + (text[digits] == '.' ? 1 + fraction : 0);
    if (digits + fraction == 0 || text[length] != '\0') return 0;
    const double value = strtod(text, NULL);
    if (!(value >= least && value <= most)) return 0;
    *number = value;
    return 1;
}

/* ---- The command line ---- */

/* True when an argument asks for the usage, as --help or -h. */
static inline int asks_for_help(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return 1;
    return 0;
}

/*
 * Says on stderr which argument is wrong, with its value and why, and then gives the usage line. `why` is a
 * format of printf's, for the figures that follow it. Returns STATUS_USAGE.
 */
static inline int refuse_argument(const char* program, const char* synopsis, const char* name,
                                  const char* value, const char* why, ...)
{
    va_list figures;
    va_start(figures, why);
    fprintf(stderr, "%s: %s \"%s\" ", program, name, value);
    vfprintf(stderr, why, figures);
    fprintf(stderr, "\nusage: %s %s\n", program, synopsis);
    va_end(figures);
    return STATUS_USAGE;
}

/*
 * Says on stderr that the arguments are too few or too many, then gives the usage line: `wanted` of them with
 * HOST:PORT, or one more with HOST and PORT apart. Returns STATUS_USAGE.
 */
static inline int refuse_count(const char* program, const char* synopsis, int given, int wanted)
{
    fprintf(stderr,
            "%s: %d arguments given, where %d are wanted, or %d with HOST and PORT apart\nusage: %s %s\n",
            program, given, wanted, wanted + 1, program, synopsis);
    return STATUS_USAGE;
}

/*
 * Says on stderr that an argument that starts with a dash is no option, since only --help and -h are, and
 * then gives the usage line. Returns STATUS_USAGE for the first, or 0 when there is none. A lone "-" is no
 * option.
 */
static inline int refuse_options(const char* program, const char* synopsis, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-' || argv[i][1] == '\0') continue;
        fprintf(stderr, "%s: \"%s\" is no option: the only one is --help, or -h\nusage: %s %s\n", program,
                argv[i], program, synopsis);
        return STATUS_USAGE;
    }
    return 0;
}

/*
 * Reads BITRATE, which is to be from `least` to `most` bit/s; `least_is` says what the least is, such as "a
 * datagram of 1316 bytes a second". Returns 0, or the exit status of a usage error, which it tells.
 */
static inline int read_bitrate_argument(const char* program, const char* synopsis, const char* text,
                                        int64_t least, const char* least_is, int64_t most, int64_t* bitrate)
{
    const bitrate_reading reading = read_bitrate_into(text, bitrate);
    if (reading == BITRATE_MALFORMED)
        return refuse_argument(
            program, synopsis, "BITRATE", text,
            "is no bitrate: a whole number of bit/s, or of thousands, millions or billions "
            "with k, M or G after it, such as 4000000, 4000k or 4M");
    if (reading == BITRATE_TOO_HIGH || *bitrate > most)
        return refuse_argument(program, synopsis, "BITRATE", text, "is above the most, %" PRId64 " bit/s",
                               most);
    if (*bitrate < least)
        return refuse_argument(program, synopsis, "BITRATE", text,
                               "is below the least, %" PRId64 " bit/s (%s)", least, least_is);
    return 0;
}

/* Takes the brackets off an IPv6 address such as [::1], in place. */
static inline char* unbracket(char* host)
{
    const size_t length = strlen(host);
    if (length < 2 || host[0] != '[' || host[length - 1] != ']') return host;
    host[length - 1] = '\0';
    return host + 1;
}

/*
 * Reads the server's address from "HOST:PORT" in arguments[0] or, when `apart`, from HOST and PORT in
 * arguments[0] and arguments[1]; HOST:PORT is cut in place. An IPv6 address goes in brackets before a port:
 * [::1]:5000. Returns 0, or the exit status of a usage error, which it tells.
 */
static inline int read_address(const char* program, const char* synopsis, char** arguments, int apart,
                               const char** host, uint16_t* port)
{
    if (apart) {
        *host = unbracket(arguments[0]);
        *port = read_port(arguments[1]);
        if (**host == '\0') return refuse_argument(program, synopsis, "HOST", arguments[0], "is empty");
        if (*port == 0)
            return refuse_argument(program, synopsis, "PORT", arguments[1], "is no port from 1 to 65535");
        return 0;
    }
    char* address = arguments[0];
    char* colon = strrchr(address, ':');
    /* A colon inside the brackets of an IPv6 address is none that comes before a port. */
    if (!colon || (address[0] == '[' && colon[-1] != ']'))
        return refuse_argument(program, synopsis, "HOST:PORT", address,
                               "has no port: give HOST:PORT, such as 127.0.0.1:5000, or HOST and PORT apart");
    *port = read_port(colon + 1);
    if (*port == 0)
        return refuse_argument(program, synopsis, "HOST:PORT", address,
                               "has no port from 1 to 65535 after its last colon");
    *colon = '\0';
    *host = unbracket(address);
    if (**host == '\0') {
        *colon = ':';
        return refuse_argument(program, synopsis, "HOST:PORT", address,
                               "has no host before its port: give the server's name or address, such as "
                               "127.0.0.1:%u",
                               (unsigned)*port);
    }
    return 0;
}

/* ---- The server, as a host sees it ---- */

/* A server silent for SILENCE_TOLD_S is told of. */
enum { SECOND_US = 1000000, SILENCE_TOLD_S = 3 };
/* How often the examples look at a stream while they wait. */
enum { LOOK_US = 100000 };
/* A little more than the second from one report to the next that the servers of these examples keep to. */
enum { REPORT_INTERVAL_US = 1200000 };
/* Beyond the latency, what a server takes to give up a packet that it cannot have: the last packets of a
   stream are found missing only once the stream has paused and the sender's count has come back, and a
   server tries a few times more before it gives a packet up. */
enum { GIVE_UP_US = 1200000 };
/* How long a final report is waited for once the end of a stream has had its time: a few of the server's
   reports, of which a lossy link may lose some, and the resends that the last of them may still need. */
enum { FINAL_REPORT_WAIT_S = 5 };

/* ---- Stopping on SIGINT or SIGTERM, or when the output is closed ---- */

/* The signal that asked to stop, or 0. Only the handler sets it. SIGPIPE asks too: the pipe that the output
   goes to has no reader left, and the stream is then closed as at any other stop. */
static volatile sig_atomic_t stop_signal_number = 0;
/* Set around a call that may block for seconds and cannot be left early, as an open is: a signal then ends
   the program at once, with a line that says so. */
static volatile sig_atomic_t stop_at_once = 0;
static const char* stopping_program = "";

static inline const char* signal_name(int number)
{
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGPIPE (its output has no reader)";
}

/* Where the line that tells of a stop goes: to stderr once stdout has lost its reader. */
static inline FILE* stop_line_output(void)
{
    return stop_signal_number == SIGPIPE ? stderr : stdout;
}

/* Writes text with the one call that a signal handler may make for it. */
static inline void write_text(int descriptor, const char* text)
{
    const ssize_t written = write(descriptor, text, strlen(text));
    (void)written;
}

/* Ends the program at once, with a line that says that it stopped while it connected. Only calls that are
   safe in a signal handler are made. */
static inline void stop_while_connecting(int number, const char* when)
{
    const int descriptor = number == SIGPIPE ? STDERR_FILENO : STDOUT_FILENO;
    write_text(descriptor, "\n");
    write_text(descriptor, stopping_program);
    write_text(descriptor, ": stopped by ");
    write_text(descriptor, signal_name(number));
    write_text(descriptor, when);
    _exit(STATUS_STOPPED + number);
}

/*
 * The first signal asks the example to stop, which its loops see within LOOK_US; a second SIGINT or SIGTERM,
 * or a signal during a call that cannot be left early, ends it at once. A SIGPIPE after the first stop is
 * only the next write that found no reader. Only calls that are safe in a signal handler are made.
 */
static inline void note_stop_signal(int number)
{
    if (stop_at_once) stop_while_connecting(number, " while connecting\n");
    if (stop_signal_number == 0)
        stop_signal_number = number;
    else if (number != SIGPIPE)
        _exit(STATUS_STOPPED + number);
}

/*
 * Catches SIGINT, SIGTERM and SIGPIPE, so that the example can stop, close its stream and say how far it
 * came. The signal may come to one of the library's threads: their calls go on, as SA_RESTART lets them, and
 * the main one sees the flag within LOOK_US, as it neither sleeps nor waits for its input longer at a time.
 */
static inline void stop_on_signals(const char* program)
{
    stopping_program = program;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGPIPE, &action, NULL);
}

static inline int stop_requested(void)
{
    return stop_signal_number != 0;
}

/* The exit status of an example that a signal stopped. */
static inline int stopped_status(void)
{
    return STATUS_STOPPED + stop_signal_number;
}

/* Microseconds on a clock that only goes forward. */
static inline int64_t monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * SECOND_US + now.tv_nsec / 1000;
}

/* Sleeps until a time of monotonic_us(), or less when a stop is asked for: it wakes each LOOK_US to look. */
static inline void sleep_until(int64_t time_us)
{
    for (int64_t now_us = monotonic_us(); now_us < time_us && !stop_requested(); now_us = monotonic_us()) {
        const int64_t wake_us = time_us - now_us > LOOK_US ? now_us + LOOK_US : time_us;
        const struct timespec until = {.tv_sec = wake_us / SECOND_US, .tv_nsec = wake_us % SECOND_US * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
    }
}

/*
 * Says that the open has begun, since with no server it is silent for 10 s before it fails, and lets a signal
 * end the program at once meanwhile; end_connecting() when the open has returned. A stop that was asked for
 * before, as by a SIGPIPE from this very line, ends the program here, before anything is sent. `what` is
 * "the stream cam1" or the like.
 */
static inline void start_connecting(const char* host, uint16_t port, const char* what)
{
    const int bracketed = strchr(host, ':') != NULL;
    printf("Connecting to %s%s%s:%u for %s; a server that does not answer is given up after 10 s.\n",
           bracketed ? "[" : "", host, bracketed ? "]" : "", (unsigned)port, what);
    fflush(stdout);
    stop_at_once = 1;
    if (stop_requested()) stop_while_connecting(stop_signal_number, " before connecting\n");
}

static inline void end_connecting(void)
{
    stop_at_once = 0;
}

/* Whether a progress line that the next one overwrites from its start, after a "\r", is on the screen: a line
   of the log, which comes from one of the library's threads, ends it first. Read and written, and the line
   written, under progress_line_lock. */
static int progress_line_open = 0;
static pthread_mutex_t progress_line_lock = PTHREAD_MUTEX_INITIALIZER;

/* Ends a progress line that is still open. */
static inline void end_progress_line(void)
{
    pthread_mutex_lock(&progress_line_lock);
    if (progress_line_open) {
        putchar('\n');
        fflush(stdout);
        progress_line_open = 0;
    }
    pthread_mutex_unlock(&progress_line_lock);
}

/* Hands each line of the library's log to stderr, on a line of its own; for vemo_configure_logging(). */
static inline void print_log_line(void* unused, int level, const char* text)
{
    (void)unused;
    (void)level;
    end_progress_line();
    fputs(text, stderr);
}

/* When the server was last heard from: a stream's `connected_seconds` stand still while it is silent. */
typedef struct server_watch {
    uint64_t connected_seconds;
    int64_t heard_us; /* when they last moved, or when the watch began */
} server_watch;

static inline server_watch start_watch(void)
{
    server_watch watch = {0, monotonic_us()};
    return watch;
}

/*
 * Why the stream's session failed, as its status says, or VEMO_OK while it stands; and notes when the server
 * was last heard from. Read it before each send: the send that meets a lost session lets the session go, and
 * its status with it, so that the send itself can only say VEMO_ERROR.
 */
static inline vemo_result session_error(stream_handle* stream, server_watch* watch)
{
    vemo_connection_status status;
    if (vemo_get_stats(stream, &status, NULL, NULL) != VEMO_OK) return VEMO_ERROR;
    if (status.connected_seconds != watch->connected_seconds) {
        watch->connected_seconds = status.connected_seconds;
        watch->heard_us = monotonic_us();
    }
    if (status.state == VEMO_STATE_CONNECTED) return VEMO_OK;
    if (status.error < 0) return status.error;
    return status.state == VEMO_STATE_DISCONNECTED ? VEMO_ERROR : VEMO_OK;
}

/*
 * Whole seconds for which the server has been silent at least, as far as the last session_error() saw: a
 * datagram can come up to a second after `connected_seconds` have moved, and leave them as they are. 0 while
 * that is less than SILENCE_TOLD_S, which a lost report or two can explain.
 */
static inline int64_t silent_seconds(const server_watch* watch)
{
    const int64_t seconds = (monotonic_us() - watch->heard_us) / SECOND_US - 1;
    return seconds >= SILENCE_TOLD_S ? seconds : 0;
}

/* Prints on stderr why a stream failed, with the result's name. */
static inline void print_failure(const char* what, vemo_result result)
{
    fprintf(stderr, "%s: %s (%" PRId32 ")\n", what, result_name(result), result);
}

/* The receiver's report, as the last one to come left it. */
typedef struct receiver_report {
    vemo_network_stats net;
    vemo_error_correction_stats repair;
} receiver_report;

/* Reads the receiver's last report: false when there is none yet. */
static inline int read_report(stream_handle* stream, receiver_report* report)
{
    return vemo_get_stats(stream, NULL, &report->net, &report->repair) == VEMO_OK && report->net.recv > 0;
}

/* True when two reports have the same figures in every field that a report fills: the limiter's two are the
   sender's own. */
static inline int same_figures(const receiver_report* one, const receiver_report* other)
{
    const vemo_network_stats* a = &one->net;
    const vemo_network_stats* b = &other->net;
    return a->recv == b->recv && a->net_counter1 == b->net_counter1 && a->net_counter2 == b->net_counter2 &&
           a->dropped == b->dropped && a->duplicates == b->duplicates && a->net_counter5 == b->net_counter5 &&
           a->net_value1 == b->net_value1 && a->net_value2 == b->net_value2 && a->jitter == b->jitter &&
           a->rtt == b->rtt && a->net_value4 == b->net_value4 &&
           memcmp(&one->repair, &other->repair, sizeof one->repair) == 0;
}

/* The packets that a report counts as repaired, by a resend or by FEC. */
static inline uint64_t repaired(const receiver_report* report)
{
    return report->repair.ec_counter2 + report->repair.ec_counter3;
}

/* True when a report counts every packet that the network dropped as repaired or lost: none was still
   missing at the receiver when it was made. */
static inline int is_settled(const receiver_report* report)
{
    return report->net.dropped == repaired(report) + report->repair.lost;
}

/* The media packets that the receiver holds: every media packet or resend that it received was new or a
   duplicate, an FEC packet is no media packet, and a packet that FEC rebuilt is new without one. */
static inline int64_t packets_held(const receiver_report* report)
{
    return (int64_t)report->net.recv - (int64_t)report->repair.ec_counter1 - (int64_t)report->net.duplicates +
           (int64_t)report->repair.ec_counter3;
}

/* Prints the figures of a report, to end a line. */
static inline void print_report(const receiver_report* report)
{
    printf("on the wire %5" PRIu32 " kbit/s  round trip %3" PRIu32 " ms  dropped by the network %4" PRIu64
           "  repaired %4" PRIu64 "  lost %" PRIu64 "\n",
           report->net.net_value1 / 1000, report->net.rtt, report->net.dropped, repaired(report),
           report->repair.lost);
}

/* True when a send took the data: VEMO_QUEUE_FLUSHED is a success too. */
static inline int is_taken(vemo_result result)
{
    return result == VEMO_OK || result == VEMO_QUEUE_FLUSHED;
}

/* ---- The end of a stream, and the report that tells how it arrived ---- */

/*
 * Waits for the final report of a stream, which tells truly what the receiver holds. A host sees only the
 * figures of the receiver's last report, never when it was made, so the looks at the stream after its end,
 * each LOOK_US or so, tell that:
 *
 * - The end has had its time when its last packet has left, the latency in which a loss is repaired has
 *   passed, and then GIVE_UP_US.
 * - A report was made after that when its figures first show at a look whose previous look came a round trip
 *   (at least LOOK_US) after it: the report arrived after that look, and left at most a round trip before.
 *   Or, where the figures stay as they were, when the server was heard from (`connected_seconds` moved) at a
 *   look whose previous look came a round trip and REPORT_INTERVAL_US after it: a server that reports about
 *   once a second has then reported since the end had its time, and showed nothing new.
 * - A report is settled when every packet that it counts as dropped by the network is repaired or lost.
 * - Where the number of media packets sent is known, a report accounts for them when those that the receiver
 *   holds (packets_held) and those that it counts as lost add up to it.
 *
 * A final report is made after the end has had its time, settled and, where the number sent is known,
 * accounts for each packet sent: then no packet is still on its way or waiting to be repaired, and the
 * receiver holds every packet but those that it counts as lost. Where the number sent is not known, a last
 * packet that was lost, and of which the server has not learnt, is not seen. This rests on a report's taking
 * no longer than a round trip to arrive, and, where the figures stay as they were, on the server's report of
 * that second not being lost on the way. The wait ends at the first final report, or at the first settled
 * report that accounts for more packets than were sent, and at the latest FINAL_REPORT_WAIT_S after the end
 * has had its time.
 */
typedef enum end_finding {
    END_WAITING,     /* no final report yet, and there is time left for one */
    END_FINAL,       /* a final report came: `settled` */
    END_OVERCOUNTED, /* a settled report made after the end accounts for more packets than were sent */
    END_TIMED_OUT    /* no final report came in time */
} end_finding;

typedef struct stream_end {
    int64_t had_time_us; /* on monotonic_us(), when the end has had its time */
    int64_t sent;        /* the media packets that the library took, or -1 where they are not known */
    end_finding finding;
    /* The previous look. */
    int looked;
    int64_t looked_us;
    uint64_t connected_seconds;
    int has_report;
    receiver_report report;
    /* What the looks found. */
    int after_end;     /* the figures of the previous look are those of a report made after the end */
    int any_after_end; /* such a report has come: `last_after_end` is the last */
    int any_settled;   /* and a settled one: `settled` is the last */
    receiver_report last_after_end;
    receiver_report settled;
} stream_end;

/* The end of a stream whose last packet left at `end_us`, on monotonic_us(); `sent` as in stream_end. */
static inline stream_end start_end(int64_t end_us, int64_t latency_ms, int64_t sent)
{
    stream_end end;
    memset(&end, 0, sizeof end);
    end.had_time_us = end_us + latency_ms * 1000 + GIVE_UP_US;
    end.sent = sent;
    end.finding = END_WAITING;
    return end;
}

/* Takes a report made after the end, and finishes the wait if it is final or can never become so. */
static inline void judge_after_end(stream_end* end, const receiver_report* report)
{
    end->any_after_end = 1;
    end->last_after_end = *report;
    if (!is_settled(report)) return;
    end->any_settled = 1;
    end->settled = *report;
    /* Both counts only grow, so one that is too high stays so. */
    const int64_t accounted = packets_held(report) + (int64_t)report->repair.lost;
    if (end->sent < 0 || accounted == end->sent)
        end->finding = END_FINAL;
    else if (accounted > end->sent)
        end->finding = END_OVERCOUNTED;
}

/* Looks at the stream once, as above. True when the wait is over, as `finding` says. */
static inline int look_at_end(stream_end* end, stream_handle* stream)
{
    if (end->finding != END_WAITING) return 1;
    const int64_t now_us = monotonic_us();
    vemo_connection_status status;
    receiver_report report;
    if (vemo_get_stats(stream, &status, &report.net, &report.repair) == VEMO_OK) {
        const int has_report = report.net.recv > 0;
        if (end->looked && has_report) {
            const int64_t round_trip_us = (int64_t)report.net.rtt * 1000;
            const int64_t margin_us = round_trip_us > LOOK_US ? round_trip_us : (int64_t)LOOK_US;
            /* How long before the previous look the end had had its time and a round trip more. */
            const int64_t since_us = end->looked_us - end->had_time_us - margin_us;
            if (!end->has_report || !same_figures(&report, &end->report))
                end->after_end = since_us >= 0;
            else if (status.connected_seconds != end->connected_seconds && since_us > REPORT_INTERVAL_US)
                end->after_end = 1;
        }
        end->looked = 1;
        end->looked_us = now_us;
        end->connected_seconds = status.connected_seconds;
        end->has_report = has_report;
        end->report = report;
        if (end->after_end) judge_after_end(end, &report);
    }
    if (end->finding == END_WAITING && now_us >= end->had_time_us + (int64_t)FINAL_REPORT_WAIT_S * SECOND_US)
        end->finding = END_TIMED_OUT;
    return end->finding != END_WAITING;
}

/* Prints the counts of a report, as the last line of a stream's output. */
static inline void print_count(const receiver_report* report, const char* ending)
{
    printf("In the end the receiver counts %" PRIu64 " packets dropped by the network, %" PRIu64
           " repaired and %" PRIu64 " lost%s",
           report->net.dropped, repaired(report), report->repair.lost, ending);
}

/* Ends a usage with what SIGINT, SIGTERM and a closed output do; `what` is "stream" or "upload". */
static inline void print_stop_statuses(const char* what)
{
    printf(
        "The first SIGINT (Ctrl-C) or SIGTERM stops it: it sends no more, closes the %s, which tells the\n"
        "server that it has ended, says how much was sent, and exits with %d after SIGINT and %d after\n"
        "SIGTERM. A pipe that its output goes to and that has lost its reader, as `| head` leaves it,\n"
        "stops it the same way: it says on stderr how much was sent, and exits with %d, as after SIGPIPE.\n"
        "A second SIGINT or SIGTERM, or any of the three while it connects, ends it at once.\n",
        what, STATUS_STOPPED + SIGINT, STATUS_STOPPED + SIGTERM, STATUS_STOPPED + SIGPIPE);
}

/* Ends the usage of an example that streams with what its exit status says. `counts_sent` tells whether the
   example knows how many media packets it sent. */
static inline void print_stream_statuses(int64_t latency_ms, int counts_sent)
{
    printf("Once the end of the stream has had its time (its last packet, then the latency of %.1f s, then "
           "%.1f s\n"
           "in which the server gives up what it cannot repair), it waits up to %d s for a final report: one "
           "that\n"
           "the server made since, ",
           (double)latency_ms / 1000, (double)GIVE_UP_US / (double)SECOND_US, FINAL_REPORT_WAIT_S);
    if (counts_sent)
        printf(
            "that counts every packet dropped by the network as repaired or lost, and in which\n"
            "the packets that the receiver holds and those that it counts as lost add up to those sent.\n"
            "It exits with %d when that report counts no packet lost, and with %d when it counts some, as\n"
            "the last line says. It exits with %d too when no such report comes but settled ones do, in\n"
            "which the receiver holds fewer packets than were sent; the last line says how many never\n"
            "reached it. It exits with %d when the input cannot be sent, the stream fails, no final report\n"
            "comes in time, or one counts more packets than were sent, so that it cannot be told what\n"
            "arrived; and with %d for a command line that it cannot take.\n",
            STATUS_DELIVERED, STATUS_LOST, STATUS_LOST, STATUS_FAILED, STATUS_USAGE);
    else
        printf(
            "and that counts every packet dropped by the network as repaired or lost.\n"
            "It exits with %d when that report counts no packet lost, and with %d when it counts some, as\n"
            "the last line says. It exits with %d when a file cannot be sent, the stream fails or no final\n"
            "report comes in time, so that it cannot be told what arrived; and with %d for a command line\n"
            "that it cannot take.\n"
            "It cannot know how many packets the library's muxer made, so it cannot see that the stream's\n"
            "last packets were lost where the server had not learnt of it when it reported: that report\n"
            "still ends it with %d or %d.\n",
            STATUS_DELIVERED, STATUS_LOST, STATUS_FAILED, STATUS_USAGE, STATUS_DELIVERED, STATUS_LOST);
    print_stop_statuses("stream");
}

/*
 * Once the wait for the final report is over, prints its counts, or why there is none, and returns the exit
 * status that they make: STATUS_LOST when the report counts packets lost for good, or where settled reports
 * made after the end show fewer packets than were sent; STATUS_FAILED when no final report came, so that it
 * cannot be told what reached the server.
 */
static inline int print_final_report(const stream_end* end, const server_watch* watch)
{
    const receiver_report* report = &end->settled;
    if (end->finding == END_FINAL) {
        print_count(report, ".\n");
        return report->repair.lost > 0 ? STATUS_LOST : STATUS_DELIVERED;
    }
    const int64_t held = packets_held(report);
    if (end->finding == END_OVERCOUNTED) {
        printf("The receiver holds %" PRId64 " packets and counts %" PRIu64 " lost, more than the %" PRId64
               " sent, so its figures cannot tell what arrived.\n",
               held, report->repair.lost, end->sent);
        return STATUS_FAILED;
    }
    if (end->any_settled) {
        char ending[120];
        snprintf(ending, sizeof ending,
                 ", and holds %" PRId64 " of the %" PRId64 " packets sent: %" PRId64 " never reached it.\n",
                 held, end->sent, end->sent - held);
        print_count(report, ending);
        return STATUS_LOST;
    }
    const int64_t silent_s = silent_seconds(watch);
    receiver_report last;
    if (end->any_after_end) {
        last = end->last_after_end;
        printf("No report made after the end of the stream was settled: the last counts %" PRIu64
               " packets dropped by the network, but %" PRIu64 " repaired and %" PRIu64 " lost.\n",
               last.net.dropped, repaired(&last), last.repair.lost);
    } else if (silent_s > 0) {
        printf("No report from the server for %" PRId64 " s, so it may lack the end of the stream.\n",
               silent_s);
    } else if (!end->has_report) {
        puts("No report from the server has come.");
    } else {
        printf("No report made after the end of the stream came within %d s.\n", FINAL_REPORT_WAIT_S);
    }
    return STATUS_FAILED;
}

#endif
