/*
 * Sends a transport-stream file to a server as if it were live, and prints each report of the receiver.
 *
 *     send_ts FILE HOST:PORT STREAM_ID BITRATE
 *
 * BITRATE is the rate at which the file is played out, in bit/s, or with k, M or G after it in thousands,
 * millions or billions of bit/s: 4000000, 4000k and 4M are the same. An IPv6 address goes in brackets.
 *
 * The receiver reports about once a second; a report lost on the way leaves a gap. Its bitrate is what
 * reached it over the network. That is less than BITRATE when the stream is padded with null packets,
 * because the library squeezes them out on the wire (`compressed`, on by default). The packets that a report
 * counts as dropped but not yet as repaired or lost are those still missing when it was made: their resends
 * are on the way. The last line gives the figures of a report made after the end, when all had their time.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include "common.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { PACKET_SIZE = 188, PACKETS_PER_DATAGRAM = 7, LATENCY_MS = 1000, SECOND_US = 1000000 };
/* How often to look for a new report of the receiver, and the longest time from one to the next. */
enum { REPORT_LOOK_US = 100000, REPORT_INTERVAL_US = 1200000 };

static int64_t now_us(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * SECOND_US + now.tv_nsec / 1000;
}

static void sleep_until(int64_t time_us)
{
    const struct timespec until = {.tv_sec = time_us / SECOND_US, .tv_nsec = time_us % SECOND_US * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
}

static void print_log_line(void* file, int level, const char* text)
{
    (void)level;
    fputs(text, file);
}

/* Prints the receiver's last report unless it has been printed: `received` is the last one's packet count. */
static void print_new_report(stream_handle* stream, int64_t start_us, uint64_t* received)
{
    vemo_network_stats net;
    vemo_error_correction_stats repair;
    if (vemo_get_stats(stream, NULL, &net, &repair) != VEMO_OK || net.recv == *received) return;
    *received = net.recv;
    printf("%4.1f s  on the wire %5" PRIu32 " kbit/s  round trip %3" PRIu32
           " ms  dropped by the network %4" PRIu64 "  repaired %4" PRIu64 "  lost %" PRIu64 "\n",
           (double)(now_us() - start_us) / SECOND_US, net.net_value1 / 1000, net.rtt, net.dropped,
           repair.ec_counter2 + repair.ec_counter3, repair.lost);
    fflush(stdout);
}

/* Prints the figures of the last report, when the stream has ended. */
static void print_final_report(stream_handle* stream)
{
    vemo_network_stats net;
    vemo_error_correction_stats repair;
    if (vemo_get_stats(stream, NULL, &net, &repair) != VEMO_OK) return;
    printf("In the end the receiver counts %" PRIu64 " packets dropped by the network, %" PRIu64
           " repaired and %" PRIu64 " lost.\n",
           net.dropped, repair.ec_counter2 + repair.ec_counter3, repair.lost);
}

/* Prints the new reports until `until_us`. */
static void watch_reports(stream_handle* stream, int64_t start_us, int64_t until_us, uint64_t* received)
{
    for (int64_t look_us = now_us(); look_us < until_us; look_us += REPORT_LOOK_US) {
        sleep_until(look_us);
        print_new_report(stream, start_us, received);
    }
}

/* Cuts "host:port" in place and returns the host, or NULL when the text is not of that form. */
static const char* split_address(char* address, uint16_t* port)
{
    char* colon = strrchr(address, ':');
    *port = colon ? read_port(colon + 1) : 0;
    if (*port == 0) return NULL;
    *colon = '\0';
    if (address[0] != '[' || colon[-1] != ']') return address;
    colon[-1] = '\0';
    return address + 1;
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

static vemo_result play(FILE* file, stream_handle* stream, int32_t bitrate)
{
    const int64_t start_us = now_us();
    int64_t next_look_us = REPORT_LOOK_US;
    uint64_t received = 0;
    int64_t bytes_sent = 0;
    uint8_t packets[PACKETS_PER_DATAGRAM * PACKET_SIZE];
    size_t size;

    while ((size = fread(packets, 1, sizeof packets, file)) > 0) {
        const int64_t position_us = bytes_sent * 8 * SECOND_US / bitrate;
        const int32_t time_90khz = (int32_t)(position_us * 9 / 100 % INT32_MAX);
        sleep_until(start_us + position_us);

        /* A live host would keep sending after a failure, which makes the library reconnect. */
        const vemo_result result = vemo_send_frame(stream, packets, (int32_t)size, time_90khz);
        if (result != VEMO_OK) {
            fprintf(stderr, "vemo_send_frame failed: %s (%" PRId32 ")\n", result_name(result), result);
            return result;
        }
        bytes_sent += (int64_t)size;
        if (position_us >= next_look_us) {
            print_new_report(stream, start_us, &received);
            next_look_us += REPORT_LOOK_US;
        }
    }
    if (ferror(file)) {
        perror("reading the file");
        return VEMO_ERROR_LOCAL_FILE;
    }

    /* Closing ends the resends, so the last packets first get their time to be repaired; the receiver's
       next report then has the final figures. */
    watch_reports(stream, start_us, now_us() + LATENCY_MS * 1000 + REPORT_INTERVAL_US, &received);
    print_final_report(stream);
    return VEMO_OK;
}

int main(int argc, char** argv)
{
    uint16_t port = 0;
    const char* host = argc == 5 ? split_address(argv[2], &port) : NULL;
    const int64_t bitrate = argc == 5 ? read_bitrate(argv[4]) : 0;
    if (!host || bitrate < 1 || bitrate > INT32_MAX) {
        fprintf(stderr,
                "usage: %s FILE HOST:PORT STREAM_ID BITRATE\n"
                "BITRATE is in bit/s, up to 2147483647, or with k, M or G: 4000000, 4000k, 4M\n",
                argv[0]);
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (!file) {
        perror(argv[1]);
        return 1;
    }

    vemo_configure_logging(VEMO_LOG_ERROR, print_log_line, stderr);
    stream_handle* stream = NULL;
    vemo_result result = open_stream(host, port, argv[3], (int32_t)bitrate, &stream);
    if (result == VEMO_OK) {
        result = play(file, stream, (int32_t)bitrate);
        vemo_close_stream(stream);
    } else {
        fprintf(stderr, "vemo_open_stream failed: %s (%" PRId32 ")\n", result_name(result), result);
    }
    fclose(file);
    return result == VEMO_OK ? 0 : 1;
}
