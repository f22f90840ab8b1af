/*
 * Uploads a file to a server and shows its progress. An upload that was cut short resumes when run again.
 *
 *     upload FILE HOST PORT DIRECTORY BITRATE
 *
 * DIRECTORY is where the server is to store the file, and BITRATE the highest rate, in bit/s, or with k, M
 * or G after it in thousands, millions or billions of bit/s: 20000000, 20000k and 20M are the same.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The name of a result, as vemo.h gives it. */
static const char* result_name(vemo_result result)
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
static int64_t read_bitrate(const char* text)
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
static uint16_t read_port(const char* text)
{
    char* end = NULL;
    const long number = isdigit((unsigned char)*text) ? strtol(text, &end, 10) : 0;
    return end && *end == '\0' && number <= UINT16_MAX ? (uint16_t)number : 0;
}

static void print_error(void* unused, int level, const char* text)
{
    (void)unused;
    (void)level;
    fputs(text, stderr);
}

/* Returns when the upload has ended. Only VEMO_OK then means that the server has the whole file. */
static vemo_result follow(stream_handle* upload)
{
    const struct timespec interval = {.tv_nsec = 250 * 1000 * 1000};
    for (;;) {
        int64_t done = 0;
        int64_t total = 0;
        int32_t state = VEMO_STATE_DISCONNECTED;
        const vemo_result result = vemo_get_upload_progress(upload, &done, &total, &state);
        if (total > 0) {
            printf("\r%5.1f %%  %" PRId64 " of %" PRId64 " bytes", 100.0 * (double)done / (double)total, done,
                   total);
            fflush(stdout);
        }
        if (state != VEMO_STATE_CONNECTED) {
            putchar('\n');
            return result;
        }
        nanosleep(&interval, NULL);
    }
}

int main(int argc, char** argv)
{
    const uint16_t port = argc == 6 ? read_port(argv[3]) : 0;
    const int64_t bitrate = argc == 6 ? read_bitrate(argv[5]) : 0;
    if (port == 0 || bitrate < 1) {
        fprintf(stderr,
                "usage: %s FILE HOST PORT DIRECTORY BITRATE\n"
                "BITRATE is in bit/s, or with k, M or G: 20000000, 20000k, 20M\n",
                argv[0]);
        return 2;
    }

    vemo_upload_config config = {0};
    vemo_prepare_configuration(NULL, NULL, &config);
    config.file_name = argv[1];
    config.host = argv[2];
    config.port = port;
    config.upload_text_a = argv[4];
    config.max_bitrate = bitrate;
    config.target_bitrate = bitrate; /* Starts at this rate, instead of working up to it. */

    vemo_configure_logging(VEMO_LOG_ERROR, print_error, NULL);
    stream_handle* upload = NULL;
    vemo_result result = vemo_upload_file(&upload, config);
    const char* failed_call = "vemo_upload_file";
    if (upload) {
        result = follow(upload);
        failed_call = "the upload";
        vemo_close_stream(upload);
    }

    if (result != VEMO_OK) {
        fprintf(stderr, "%s failed: %s (%" PRId32 ")\n", failed_call, result_name(result), result);
        return 1;
    }
    puts("The server has the whole file.");
    return 0;
}
