/*
 * Uploads a file to a server and shows its progress, its rate and the time left. An upload that was cut
 * short resumes when run again.
 *
 *     upload FILE HOST:PORT DIRECTORY BITRATE
 *
 * HOST and PORT may also come as two arguments. FILE must be a regular file, named by its path: the server
 * stores it under that name, and a later run resumes it. It is looked at before anything is sent, and
 * refused where it cannot be sent whole: one that says that its size is 0 but holds data, as those under
 * /proc do, would arrive empty. DIRECTORY is where the server is to store the file, such as /clips, or / for
 * its top one. It may not be empty nor hold a ".." step, a control character or any of the characters
 * " * : < > ? |: vemo_upload_file refuses those before it sends anything, and so they are refused before it
 * connects, as a command line that it cannot take. BITRATE is the highest rate, in bit/s, or with k, M or G
 * after it in thousands, millions or billions of bit/s: 20000000, 20000k and 20M are the same.
 *
 * The progress line shows the bytes sent. When the server has sent no new report for 3 s, the line says so,
 * each second, with the bytes sent when it was last heard from, until it speaks again or the library gives
 * the upload up: that takes 25 s of silence. A line of the library's log begins a line of its own. On a
 * terminal the progress line is drawn again four times a second; into a pipe or a file it is written as a
 * line of its own each second, so that a reader of lines, such as `head -n 2`, gets them.
 *
 * The exit status is 0 when the server has the whole file, 1 when the upload fails, and 2 for a command line
 * that it cannot take.
 *
 * The first SIGINT or SIGTERM stops it: it closes the upload, which tells the server that it has ended, and
 * says how much was sent, which a run with the same command line resumes behind. It then exits with 130 after
 * SIGINT and 143 after SIGTERM, as a shell gives for a command that the signal ended. It stops the same way,
 * with 141 as after SIGPIPE, when its output goes to a pipe that has lost its reader, and says so on stderr.
 * A second SIGINT or SIGTERM, or a signal while it connects, ends it at once.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include "arguments.h"
#include "reports.h"
#include "stopping.h"

#include <ctype.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char synopsis[] = "FILE HOST:PORT DIRECTORY BITRATE";
static const char synopsis_apart[] = "FILE HOST PORT DIRECTORY BITRATE";
/* The characters that a file system reserves, which a DIRECTORY may not hold, and as the usage shows them. */
static const char reserved_characters[] = "\"*:<>?|";
static const char reserved_shown[] = "\" * : < > ? |";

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

/* Where the output is no terminal, such as a pipe or a file, each state of the upload is written as a line of
   its own, every LINE_LOOKS looks: a reader that takes lines, as `| head -n 2` does, gets them, and one that
   has gone is found at the next. On a terminal each look overwrites the line of the one before. */
static int progress_as_lines = 0;
enum { LINE_LOOKS = 4 };

/* Writes a state of the upload, which ends with the spaces that clear what a longer one left on a terminal's
   line: there on the line that the next one overwrites, elsewhere on a line of its own without them. */
static void print_state(const char* text)
{
    pthread_mutex_lock(&progress_line_lock);
    if (progress_as_lines) {
        size_t length = strlen(text);
        while (length > 0 && text[length - 1] == ' ') --length;
        printf("%.*s\n", (int)length, text);
    } else {
        printf("\r%s", text);
        progress_line_open = 1;
    }
    fflush(stdout);
    pthread_mutex_unlock(&progress_line_lock);
}

/* Shows how far the upload is. */
static void print_progress(int64_t done, int64_t total, double rate)
{
    char left[40] = "       ";
    if (rate > 0) {
        const int64_t left_s = (int64_t)((double)(total - done) / rate + 0.5);
        snprintf(left, sizeof left, "%" PRId64 ":%02" PRId64 " left ", left_s / 60, left_s % 60);
    }
    char text[160];
    snprintf(text, sizeof text, "%5.1f %%  %" PRId64 " of %" PRId64 " bytes  %7.2f Mbit/s  %s",
             100.0 * (double)done / (double)total, done, total, rate * 8 / 1e6, left);
    print_state(text);
}

/* Shows, instead of the progress, how long the server has been silent and how far the upload was then. */
static void print_silence(int64_t done, int64_t total, int64_t silent_s)
{
    char text[160];
    snprintf(text, sizeof text,
             "%5.1f %%  %" PRId64 " of %" PRId64 " bytes  no report from the server for %" PRId64 " s ",
             100.0 * (double)done / (double)total, done, total, silent_s);
    print_state(text);
}

/*
 * When the server was last heard from, and how far the upload was then. An upload's status counts no
 * `connected_seconds`, so a report with new figures is what tells it: while the file goes out, each report
 * counts more packets received.
 */
typedef struct report_watch {
    server_watch heard;
    receiver_report report;
    int64_t done; /* the bytes sent when the server was last heard from */
    int told;     /* the progress line tells of a silence */
} report_watch;

static void watch_reports(report_watch* watch, stream_handle* upload, int64_t done)
{
    receiver_report report;
    memset(&report, 0, sizeof report);
    const int has_report = read_report(upload, &report);
    if (watch->heard.heard_us == 0 || (has_report && !same_figures(&report, &watch->report))) {
        watch->report = report;
        watch->heard.heard_us = monotonic_us();
        watch->done = done;
    }
}

/* How far an upload came. */
typedef struct upload_progress {
    int64_t done;
    int64_t total;
} upload_progress;

/* Shows the progress, or the silence of the server, at each look on a terminal and else at every LINE_LOOKS
   looks and at the `last`. */
static void show(report_watch* watch, rate_meter* meter, const upload_progress* progress, int64_t look,
                 int last)
{
    const double rate = measure_rate(meter, progress->done);
    if (progress_as_lines && look % LINE_LOOKS != 0 && !last) return;
    const int64_t silent_s = silent_seconds(&watch->heard);
    if (silent_s > 0) {
        print_silence(watch->done, progress->total, silent_s);
        watch->told = 1;
        return;
    }
    /* The silence stays on the screen, on its own line. */
    if (watch->told) end_progress_line();
    watch->told = 0;
    print_progress(progress->done, progress->total, rate);
}

/*
 * Returns when the upload has ended, or when a stop is asked for, with VEMO_OK then. Only VEMO_OK without a
 * stop means that the server has the whole file.
 */
static vemo_result follow(stream_handle* upload, upload_progress* progress)
{
    rate_meter meter = {{0}, 0};
    report_watch watch;
    memset(&watch, 0, sizeof watch);
    int64_t look_us = monotonic_us();
    for (int64_t look = 0;; ++look, look_us += LOOK_MS * 1000) {
        int32_t state = VEMO_STATE_DISCONNECTED;
        const vemo_result result =
            vemo_get_upload_progress(upload, &progress->done, &progress->total, &state);
        watch_reports(&watch, upload, progress->done);
        /* After a stop there is no more to show, and the output may have lost its reader. */
        const int ended = state != VEMO_STATE_CONNECTED && !stop_requested();
        if (progress->total > 0 && !stop_requested()) show(&watch, &meter, progress, look, ended);
        if (state != VEMO_STATE_CONNECTED || stop_requested()) {
            end_progress_line();
            return stop_requested() ? VEMO_OK : result;
        }
        sleep_until(look_us + LOOK_MS * 1000);
    }
}

/* What the least bitrate is, in the words of the usage and of a refusal. */
static const char* least_bitrate_is(void)
{
    static char text[40];
    snprintf(text, sizeof text, "a packet of %d bytes a second", PACKET_SIZE);
    return text;
}

/*
 * What vemo_upload_file refuses before it sends anything, in the words of a refusal, or NULL where it takes
 * it. A DIRECTORY, once the white space around it is cut, is not empty and holds no ".." step and no control
 * character. Unless it is a whole location with "://", it holds none of the characters that a file system
 * reserves, and the name of the file, behind its last "/", holds no ".." between backslashes and no control
 * character.
 */
static const char* directory_fault(const char* directory)
{
    static const char* const parent_steps[] = {"../", "/..", "..\\", "\\.."};
    static char fault[120];
    const char* start = directory;
    const char* end = directory + strlen(directory);
    while (start < end && isspace((unsigned char)*start)) ++start;
    while (end > start && isspace((unsigned char)end[-1])) --end;
    char trimmed[4096];
    snprintf(trimmed, sizeof trimmed, "%.*s", (int)(end - start), start);
    if (*trimmed == '\0')
        return "is empty: give a directory at the server, such as /clips, or / for its top one";
    int parent = strcmp(trimmed, "..") == 0;
    for (size_t i = 0; i < sizeof parent_steps / sizeof *parent_steps; ++i)
        parent = parent || strstr(trimmed, parent_steps[i]) != NULL;
    if (parent) return "holds a \"..\" step, which would lead out of the server's folder";
    for (const char* at = trimmed; *at; ++at)
        if ((unsigned char)*at < ' ') return "holds a control character";
    const size_t reserved = strcspn(directory, reserved_characters);
    if (strstr(directory, "://") || directory[reserved] == '\0') return NULL;
    snprintf(fault, sizeof fault, "holds '%c', and a directory may hold none of %s", directory[reserved],
             reserved_shown);
    return fault;
}

static const char* name_fault(const char* file)
{
    const char* name = strrchr(file, '/') ? strrchr(file, '/') + 1 : file;
    for (const char* at = name; *at; ++at)
        if ((unsigned char)*at < ' ')
            return "has a name that holds a control character, which the library refuses";
    for (const char* step = name; step; step = strchr(step, '\\') ? strchr(step, '\\') + 1 : NULL)
        if (strncmp(step, "..", 2) == 0 && (step[2] == '\0' || step[2] == '\\'))
            return "has a name that holds a \"..\" step between backslashes, which the library refuses";
    return NULL;
}

/*
 * Says on stderr why the file cannot be uploaded, as the system tells it: it cannot be opened, or is no
 * regular file, or it says that it is empty while it holds data, as a file under /proc does. True when it
 * can.
 */
static int is_uploadable(const char* path)
{
    struct stat about;
    /* Looked at before it is opened, because opening a named pipe waits for a writer. */
    if (stat(path, &about) != 0) {
        perror(path);
        return 0;
    }
    if (S_ISDIR(about.st_mode)) {
        fprintf(stderr, "%s: is a directory, where the file to upload belongs\n", path);
        return 0;
    }
    if (!S_ISREG(about.st_mode)) {
        fprintf(stderr,
                "%s: is not a regular file, such as can be uploaded, but a pipe, a socket or a device\n",
                path);
        return 0;
    }
    FILE* file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return 0;
    }
    /* The library sends as many bytes as the size says, so such a file would arrive empty; it refuses it. */
    const int holds_more = about.st_size == 0 && fgetc(file) != EOF;
    fclose(file);
    if (holds_more) {
        fprintf(stderr,
                "%s: says that its size is 0 but holds data, as a file of the system under /proc does, so "
                "it cannot be uploaded: copy it to a file of its own first\n",
                path);
        return 0;
    }
    return 1;
}

static void print_usage(const char* program)
{
    printf(
        "usage: %s %s\n"
        "       %s %s\n"
        "Uploads FILE to the server at HOST:PORT, into DIRECTORY there, at most at BITRATE, and shows its\n"
        "progress, its rate and the time left. An upload that was cut short resumes when run again. FILE\n"
        "is a regular file, named by its path, and not - for the standard input: the server stores it\n"
        "under its name. It is looked at before anything is sent: one that says that its size is 0 but\n"
        "holds data, as those under /proc do, is refused, since it would arrive empty. DIRECTORY is where\n"
        "the server stores it, such as /clips, or / for its top one: it may not be empty, nor hold a \"..\"\n"
        "step, a control character or any of %s. An IPv6 address goes in brackets: [::1]:2088.\n"
        "BITRATE is %d bit/s (%s) or more, in bit/s or with k, M or G after\n"
        "it: 20000000, 20000k and 20M are the same.\n"
        "When the server has sent no new report for %d s, the progress line says so, each second, with\n"
        "the bytes sent when it was last heard from; the library gives the upload up after 25 s of it.\n"
        "On a terminal the progress line is drawn again in its place; into a pipe or a file it is a line\n"
        "of its own each second.\n"
        "It exits with 0 when the server has the whole file, %d when the upload fails, and %d for a\n"
        "command line that it cannot take.\n",
        program, synopsis, program, synopsis_apart, reserved_shown, LEAST_BITRATE, least_bitrate_is(),
        SILENCE_TOLD_S, STATUS_FAILED, STATUS_USAGE);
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
    int64_t bitrate = 0;
    const int refused_bitrate = read_bitrate_argument(program, synopsis, argv[argc - 1], LEAST_BITRATE,
                                                      least_bitrate_is(), INT64_MAX, &bitrate);
    if (refused_bitrate) return refused_bitrate;
    if (strcmp(argv[1], "-") == 0)
        return refuse_argument(program, synopsis, "FILE", argv[1],
                               "is not taken for the standard input: give the path of a regular file, under "
                               "whose name the server stores it");
    const char* fault = directory_fault(directory);
    if (fault) return refuse_argument(program, synopsis, "DIRECTORY", directory, "%s", fault);
    fault = strstr(directory, "://") ? NULL : name_fault(argv[1]);
    if (fault) return refuse_argument(program, synopsis, "FILE", argv[1], "%s", fault);
    if (!is_uploadable(argv[1])) return STATUS_FAILED;

    vemo_upload_config config = {0};
    vemo_prepare_configuration(NULL, NULL, &config);
    config.file_name = argv[1];
    config.host = host;
    config.port = port;
    config.upload_text_a = directory;
    config.max_bitrate = bitrate;
    config.target_bitrate = bitrate; /* Starts at this rate, instead of working up to it. */

    stop_on_signals(program);
    progress_as_lines = !isatty(STDOUT_FILENO);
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
        if (stop_requested()) {
            /* Held back first, so that nothing leaves between the count and the close. */
            vemo_set_upload_file_target_bitrate(upload, 0);
            int32_t state = 0;
            vemo_get_upload_progress(upload, &progress.done, &progress.total, &state);
            vemo_close_stream(upload);
            fprintf(stop_line_output(),
                    "Stopped by %s: %" PRId64 " of %" PRId64
                    " bytes sent; the upload is closed, and the same "
                    "command goes on behind what the server holds.\n",
                    signal_name(stop_signal_number), progress.done, progress.total);
            return stopped_status();
        }
        vemo_close_stream(upload);
    } else if (result == VEMO_ERROR_NO_SOURCE) {
        is_uploadable(argv[1]);
    }

    if (result != VEMO_OK) {
        print_failure(failed_call, result);
        return STATUS_FAILED;
    }
    puts("The server has the whole file.");
    return STATUS_DELIVERED;
}
