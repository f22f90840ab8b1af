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
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The exit statuses. Only the two that stream tell a stream with packets lost for good from a whole one. */
enum {
    STATUS_DELIVERED = 0, /* done: the server has the stream, or the file, and the receiver counts no loss */
    STATUS_FAILED = 1, /* the input, the stream or the upload failed, or no report told how a stream ended */
    STATUS_USAGE = 2,  /* a command line that it cannot take */
    STATUS_LOST = 3    /* the stream went out, but the receiver's last report counts packets lost for good */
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

/* A whole number, with k, M or G after it for thousands, millions or billions. 0 when the text is none. */
static inline int64_t read_bitrate(const char* text)
{
    static const char* const units[] = {"", "k", "M", "G"};
    char* unit = NULL;
    errno = 0;
    const long long number = isdigit((unsigned char)*text) ? strtoll(text, &unit, 10) : 0;
    int64_t scale = 1;
    for (size_t i = 0; unit && errno == 0 && i < sizeof units / sizeof *units; ++i, scale *= 1000)
        if (strcmp(unit, units[i]) == 0) return number <= INT64_MAX / scale ? number * scale : 0;
    return 0;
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

/* Says on stderr that the arguments are too few or too many, then gives the usage line. Returns
   STATUS_USAGE. */
static inline int refuse_count(const char* program, const char* synopsis, int given, int wanted)
{
    fprintf(stderr, "%s: %d arguments given, where %d are wanted\nusage: %s %s\n", program, given, wanted,
            program, synopsis);
    return STATUS_USAGE;
}

/*
 * Cuts "HOST:PORT" in place and returns the host; NULL, leaving the text as it was, when it is not of that
 * form. An IPv6 address goes in brackets: [::1]:5000.
 */
static inline const char* split_host_port(char* address, uint16_t* port)
{
    char* colon = strrchr(address, ':');
    *port = colon && colon > address ? read_port(colon + 1) : 0;
    if (*port == 0) return NULL;
    *colon = '\0';
    if (address[0] != '[' || colon[-1] != ']') return address;
    colon[-1] = '\0';
    return address + 1;
}

/*
 * Reads the server's address from "HOST:PORT" in arguments[0] or, when `separate`, from HOST and PORT in
 * arguments[0] and arguments[1]. Returns 0, or the exit status of a usage error, which it tells.
 */
static inline int read_address(const char* program, const char* synopsis, char** arguments, int separate,
                               const char** host, uint16_t* port)
{
    if (separate) {
        *host = arguments[0];
        *port = read_port(arguments[1]);
        if (*port == 0)
            return refuse_argument(program, synopsis, "PORT", arguments[1], "is no port from 1 to 65535");
        return 0;
    }
    *host = split_host_port(arguments[0], port);
    if (!*host)
        return refuse_argument(program, synopsis, "HOST:PORT", arguments[0], "has no port from 1 to 65535");
    return 0;
}

/* ---- The server, as a host sees it ---- */

/* A server silent for SILENCE_TOLD_S is told of; one that is silent at the end is waited for up to
   SILENCE_WAITED_S more, as its next report may be on the way. */
enum { SECOND_US = 1000000, SILENCE_TOLD_S = 3, SILENCE_WAITED_S = 5 };
/* Once the end of a stream has had its resends, how long to wait for a report made since: a little more
   than the second from one report to the next that the servers of these examples keep to. */
enum { LAST_REPORT_WAIT_US = 1200000 };

/* Microseconds on a clock that only goes forward. */
static inline int64_t monotonic_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * SECOND_US + now.tv_nsec / 1000;
}

/* Sleeps until a time of monotonic_us(). */
static inline void sleep_until(int64_t time_us)
{
    const struct timespec until = {.tv_sec = time_us / SECOND_US, .tv_nsec = time_us % SECOND_US * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
}

/* Hands each line of the library's log to stderr; for vemo_configure_logging(). */
static inline void print_log_line(void* unused, int level, const char* text)
{
    (void)unused;
    (void)level;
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

/* True when two reports differ in what a report after the end of the stream still changes. */
static inline int reports_differ(const receiver_report* one, const receiver_report* other)
{
    return one->net.recv != other->net.recv || one->net.net_value1 != other->net.net_value1 ||
           one->net.net_value2 != other->net.net_value2 || one->repair.lost != other->repair.lost;
}

/* Prints the figures of a report, to end a line. */
static inline void print_report(const receiver_report* report)
{
    printf("on the wire %5" PRIu32 " kbit/s  round trip %3" PRIu32 " ms  dropped by the network %4" PRIu64
           "  repaired %4" PRIu64 "  lost %" PRIu64 "\n",
           report->net.net_value1 / 1000, report->net.rtt, report->net.dropped,
           report->repair.ec_counter2 + report->repair.ec_counter3, report->repair.lost);
}

/* True when a send took the data: VEMO_QUEUE_FLUSHED is a success too. */
static inline int is_taken(vemo_result result)
{
    return result == VEMO_OK || result == VEMO_QUEUE_FLUSHED;
}

/* Ends the usage of an example that streams with what its exit status says. */
static inline void print_stream_statuses(void)
{
    printf("It exits with 0 when the receiver's last report, made after the end, counts no packet lost for\n"
           "good, and with %d when it counts some, as the last line says; with %d when the input cannot be\n"
           "sent, the stream fails, or no report comes after the end, so that it cannot be told what\n"
           "arrived; and with %d for a command line that it cannot take.\n",
           STATUS_LOST, STATUS_FAILED, STATUS_USAGE);
}

/*
 * Once the stream has ended and its end has had its time, prints the figures of the receiver's last report,
 * or why there are none, and returns the exit status that they make: STATUS_LOST when the report counts
 * packets lost for good, and STATUS_FAILED when the server fell silent or never reported, so that it cannot
 * be told what reached it.
 */
static inline int print_final_report(stream_handle* stream, const server_watch* watch)
{
    const int64_t silent_s = silent_seconds(watch);
    if (silent_s > 0) {
        printf("No report from the server for %" PRId64 " s, so it may lack the end of the stream.\n",
               silent_s);
        return STATUS_FAILED;
    }
    receiver_report report;
    if (!read_report(stream, &report)) {
        puts("No report from the server has come.");
        return STATUS_FAILED;
    }
    printf("In the end the receiver counts %" PRIu64 " packets dropped by the network, %" PRIu64
           " repaired and %" PRIu64 " lost.\n",
           report.net.dropped, report.repair.ec_counter2 + report.repair.ec_counter3, report.repair.lost);
    return report.repair.lost > 0 ? STATUS_LOST : STATUS_DELIVERED;
}

#endif
