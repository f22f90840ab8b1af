/*
 * Uploads a file to a server and shows its progress, its rate and the time left. An upload that was cut
 * short resumes when run again.
 *
 *     upload FILE HOST:PORT DIRECTORY BITRATE
 *
 * HOST and PORT may also come as two arguments. DIRECTORY is where the server is to store the file, and
 * BITRATE the highest rate, in bit/s, or with k, M or G after it in thousands, millions or billions of bit/s:
 * 20000000, 20000k and 20M are the same.
 *
 * The exit status is 0 when the server has the whole file, 1 when the upload fails, and 2 for a command line
 * that it cannot take.
 *
 * The first SIGINT or SIGTERM stops it: it closes the upload, which tells the server that it has ended, and
 * says how much was sent, which a run with the same command line resumes behind. It then exits with 130 after
 * SIGINT and 143 after SIGTERM, as a shell gives for a command that the signal ended. A second signal, or one
 * while it connects, ends it at once.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include "common.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static const char synopsis[] = "FILE HOST:PORT DIRECTORY BITRATE";

/* One packet a second, of the size that an upload over the usual MTU carries: it paces by whole packets. */
enum { PACKET_SIZE = 1420, LEAST_BITRATE = PACKET_SIZE * 8 };
/* How often the progress is shown, and over how many of those looks the rate is measured. */
enum { LOOK_MS = 250, RATE_LOOKS = 8 };

/* The bytes done at each of the last looks, to measure the rate over a few seconds. */
typedef struct rate_meter {
    int64_t done[RATE_LOOKS];
    int64_t looks;
} rate_meter;

/* Bytes a second over the last looks; 0 before there are two. */
static double measure_rate(rate_meter* meter, int64_t done)
{
    const int64_t oldest = meter->looks < RATE_LOOKS ? 0 : meter->looks - RATE_LOOKS + 1;
    meter->done[meter->looks++ % RATE_LOOKS] = done;
    const int64_t span = meter->looks - 1 - oldest;
    return span > 0 ? (double)(done - meter->done[oldest % RATE_LOOKS]) * 1000 / (double)(span * LOOK_MS) : 0;
}

static void print_progress(int64_t done, int64_t total, double rate)
{
    printf("\r%5.1f %%  %" PRId64 " of %" PRId64 " bytes  %7.2f Mbit/s  ",
           100.0 * (double)done / (double)total, done, total, rate * 8 / 1e6);
    if (rate > 0) {
        const int64_t left_s = (int64_t)((double)(total - done) / rate + 0.5);
        printf("%" PRId64 ":%02" PRId64 " left ", left_s / 60, left_s % 60);
    } else {
        printf("       ");
    }
    fflush(stdout);
}

/* How far an upload came. */
typedef struct upload_progress {
    int64_t done;
    int64_t total;
} upload_progress;

/*
 * Returns when the upload has ended, or when a stop is asked for, with VEMO_OK then. Only VEMO_OK without a
 * stop means that the server has the whole file.
 */
static vemo_result follow(stream_handle* upload, upload_progress* progress)
{
    rate_meter meter = {{0}, 0};
    for (int64_t look_us = monotonic_us();; look_us += LOOK_MS * 1000) {
        int32_t state = VEMO_STATE_DISCONNECTED;
        const vemo_result result =
            vemo_get_upload_progress(upload, &progress->done, &progress->total, &state);
        if (progress->total > 0)
            print_progress(progress->done, progress->total, measure_rate(&meter, progress->done));
        if (state != VEMO_STATE_CONNECTED || stop_requested()) {
            putchar('\n');
            fflush(stdout);
            return stop_requested() ? VEMO_OK : result;
        }
        sleep_until(look_us + LOOK_MS * 1000);
    }
}

/* The bitrates that it uploads at, in the words of the usage and of a refusal. */
static const char* bitrates(void)
{
    static char text[64];
    snprintf(text, sizeof text, "of %d bit/s (a packet of %d bytes a second) or more", LEAST_BITRATE,
             PACKET_SIZE);
    return text;
}

/*
 * Says on stderr why the library found no source in the file, as the system tells it: the file cannot be
 * opened, or is no regular file.
 */
static void tell_why_no_source(const char* path)
{
    struct stat about;
    FILE* file = NULL;
    /* Looked at before it is opened, because opening a named pipe waits for a writer. */
    if (stat(path, &about) != 0)
        perror(path);
    else if (!S_ISREG(about.st_mode))
        fprintf(stderr, "%s: is not a regular file, such as can be uploaded\n", path);
    else if (!(file = fopen(path, "rb")))
        perror(path);
    if (file) fclose(file);
}

static void print_usage(const char* program)
{
    printf(
        "usage: %s %s\n"
        "       %s FILE HOST PORT DIRECTORY BITRATE\n"
        "Uploads FILE to the server at HOST:PORT, into DIRECTORY there, at most at BITRATE, and shows its\n"
        "progress, its rate and the time left. An upload that was cut short resumes when run again. An\n"
        "IPv6 address goes in brackets: [::1]:2088.\n"
        "BITRATE is a bitrate %s,\n"
        "in bit/s or with k, M or G after it: 20000000, 20000k and 20M are the same.\n"
        "It exits with 0 when the server has the whole file, %d when the upload fails, and %d for a\n"
        "command line that it cannot take.\n",
        program, synopsis, program, bitrates(), STATUS_FAILED, STATUS_USAGE);
    print_stop_statuses("upload");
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
    const char* host = NULL;
    uint16_t port = 0;
    const int refused = read_address(program, synopsis, argv + 2, argc == 6, &host, &port);
    if (refused) return refused;
    const char* directory = argv[argc - 2];
    const int64_t bitrate = read_bitrate(argv[argc - 1]);
    if (bitrate < LEAST_BITRATE)
        return refuse_argument(program, synopsis, "BITRATE", argv[argc - 1], "is not a bitrate %s",
                               bitrates());

    vemo_upload_config config = {0};
    vemo_prepare_configuration(NULL, NULL, &config);
    config.file_name = argv[1];
    config.host = host;
    config.port = port;
    config.upload_text_a = directory;
    config.max_bitrate = bitrate;
    config.target_bitrate = bitrate; /* Starts at this rate, instead of working up to it. */

    stop_on_signals(program);
    vemo_configure_logging(VEMO_LOG_ERROR, print_log_line, NULL);
    stream_handle* upload = NULL;
    char what[300];
    snprintf(what, sizeof what, "the upload of %s into %s", argv[1], directory);
    start_connecting(host, port, what);
    vemo_result result = vemo_upload_file(&upload, config);
    end_connecting();
    const char* failed_call = "vemo_upload_file failed";
    if (upload) {
        upload_progress progress = {0, 0};
        result = follow(upload, &progress);
        failed_call = "the upload failed";
        vemo_close_stream(upload);
        if (stop_requested()) {
            printf("Stopped by %s: %" PRId64 " of %" PRId64 " bytes sent; the upload is closed, and the same "
                   "command goes on behind what the server holds.\n",
                   signal_name(stop_signal_number), progress.done, progress.total);
            return stopped_status();
        }
    } else if (result == VEMO_ERROR_NO_SOURCE) {
        tell_why_no_source(argv[1]);
    }

    if (result != VEMO_OK) {
        print_failure(failed_call, result);
        return STATUS_FAILED;
    }
    puts("The server has the whole file.");
    return STATUS_DELIVERED;
}
