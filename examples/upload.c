/*
 * Uploads a file to a server and shows its progress. An upload that was cut short resumes when run again.
 *
 *     upload FILE HOST PORT DIRECTORY BITRATE
 *
 * DIRECTORY is where the server is to store the file, and BITRATE the highest rate, in bit/s.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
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
    const long port = argc == 6 ? strtol(argv[3], NULL, 10) : 0;
    const long long bitrate = argc == 6 ? strtoll(argv[5], NULL, 10) : 0;
    if (port < 1 || port > UINT16_MAX || bitrate < 1) {
        fprintf(stderr, "usage: %s FILE HOST PORT DIRECTORY BITRATE\n", argv[0]);
        return 2;
    }

    vemo_upload_config config = {0};
    vemo_prepare_configuration(NULL, NULL, &config);
    config.file_name = argv[1];
    config.host = argv[2];
    config.port = (uint16_t)port;
    config.upload_text_a = argv[4];
    config.max_bitrate = bitrate;
    config.target_bitrate = bitrate; /* Starts at this rate, instead of working up to it. */

    vemo_configure_logging(VEMO_LOG_ERROR, print_error, NULL);
    stream_handle* upload = NULL;
    vemo_result result = vemo_upload_file(&upload, config);
    if (upload) {
        result = follow(upload);
        vemo_close_stream(upload);
    }

    if (result != VEMO_OK) {
        fprintf(stderr, "%s: failed with result %" PRId32 "\n", argv[0], result);
        return 1;
    }
    puts("The server has the whole file.");
    return 0;
}
