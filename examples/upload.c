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

#include "common.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
