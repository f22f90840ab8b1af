/*
 * Hands the frames of an H.264 file and of an AAC file to the library in real time, as an encoder would, and
 * injects one splice cue on the way. The library makes the transport stream.
 *
 *     send_frames VIDEO.h264 FRAME_RATE AUDIO.aac HOST PORT STREAM_ID
 *
 * Bare files have no time stamps and no frame boundaries, so the video must be without B-frames and have
 * access unit delimiters:
 *
 *     ffmpeg -i clip.mp4 -c:v libx264 -bf 0 -x264-params aud=1 video.h264 -c:a aac audio.aac
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include "common.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum {
    TICKS_PER_SECOND = 90000,
    /* The stream's clock trails the frames, so their time stamps start a little above zero. */
    FIRST_TIMESTAMP = TICKS_PER_SECOND,
    ADTS_HEADER_SIZE = 7,
    AAC_FRAME_SAMPLES = 1024
};

/* A file in memory, and how much of it has been sent. */
typedef struct track {
    uint8_t* data;
    size_t size;
    size_t position;
    int64_t frames_sent;
    double frames_per_second;
} track;

/* Frames per second, such as 25 or 29.97, or 0. */
static double read_frame_rate(const char* text)
{
    char* end = NULL;
    const double rate = isdigit((unsigned char)*text) ? strtod(text, &end) : 0;
    return end && *end == '\0' && rate >= 1 && rate <= 1000 ? rate : 0;
}

static bool load(const char* path, track* file)
{
    FILE* input = fopen(path, "rb");
    const long size = input && fseek(input, 0, SEEK_END) == 0 ? ftell(input) : 0;
    if (size > ADTS_HEADER_SIZE && (file->data = malloc((size_t)size))) {
        rewind(input);
        file->size = fread(file->data, 1, (size_t)size, input);
    }
    if (input) fclose(input);
    if (file->size <= ADTS_HEADER_SIZE) fprintf(stderr, "%s: cannot be read\n", path);
    return file->size > ADTS_HEADER_SIZE;
}

/* The next picture reaches up to the following delimiter. 0 at the end of the file. */
static size_t picture_size(const track* video)
{
    static const uint8_t delimiter[] = {0, 0, 0, 1, 9};
    for (size_t at = video->position + 1; at + sizeof delimiter <= video->size; ++at)
        if (memcmp(video->data + at, delimiter, sizeof delimiter) == 0) return at - video->position;
    return video->size - video->position;
}

/* 0 at the end of the file, or of what makes sense in it. */
static size_t adts_frame_size(const track* audio)
{
    const uint8_t* header = audio->data + audio->position;
    const size_t left = audio->size - audio->position;
    if (left < ADTS_HEADER_SIZE || header[0] != 0xFF) return 0;
    const size_t size = (size_t)((header[3] & 3) << 11 | header[4] << 3 | header[5] >> 5);
    return size <= left ? size : 0;
}

static double adts_frame_rate(const track* audio)
{
    static const double sample_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
    const size_t index = audio->data[2] >> 2 & 15;
    return sample_rates[index < sizeof sample_rates / sizeof *sample_rates ? index : 0] / AAC_FRAME_SAMPLES;
}

/* The time of the track's next frame, in ticks from the start. */
static int64_t next_time(const track* source)
{
    return (int64_t)((double)source->frames_sent * TICKS_PER_SECOND / source->frames_per_second);
}

static void wait_for(struct timespec start, int64_t ticks)
{
    const int64_t ns = start.tv_nsec + ticks * 100000 / 9;
    const struct timespec until = {.tv_sec = start.tv_sec + ns / 1000000000, .tv_nsec = ns % 1000000000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
}

/* Announces a break of 30 seconds that begins at `pts`. */
static vemo_result announce_break(stream_handle* stream, int64_t pts)
{
    const vemo_splice_insert cue = {.splice_event_id = 1,
                                    .out_of_network_indicator = 1,
                                    .program_splice_flag = 1,
                                    .duration_flag = 1,
                                    .splice_time = {.time_specified_flag = 1, .pts_time = (uint64_t)pts},
                                    .auto_return = 1,
                                    .duration = 30 * TICKS_PER_SECOND};
    return vemo_inject_scte35(stream, cue);
}

static vemo_result play(stream_handle* stream, track* video, track* audio, int32_t latency_ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    vemo_result result = announce_break(stream, FIRST_TIMESTAMP + 5 * TICKS_PER_SECOND);
    while (result == VEMO_OK && (video->position < video->size || adts_frame_size(audio) > 0)) {
        const bool is_video = adts_frame_size(audio) == 0 ||
                              (video->position < video->size && next_time(video) <= next_time(audio));
        track* source = is_video ? video : audio;
        const size_t size = is_video ? picture_size(video) : adts_frame_size(audio);
        const int64_t pts = FIRST_TIMESTAMP + next_time(source);

        wait_for(start, next_time(source));
        result = vemo_send_elementary_frame(stream, source->data + source->position, (int32_t)size, is_video,
                                            pts, is_video ? pts : VEMO_NO_TIMESTAMP);
        source->position += size;
        ++source->frames_sent;
    }
    /* Closing ends the resends, so the last packets first get their time to be repaired. */
    const int64_t end = next_time(video) > next_time(audio) ? next_time(video) : next_time(audio);
    if (result == VEMO_OK) wait_for(start, end + latency_ms * (TICKS_PER_SECOND / 1000));
    return result;
}

static void show_error(void* user, int level, const char* text)
{
    (void)user;
    (void)level;
    fputs(text, stderr);
}

/* Twice the files' mean bitrate, which leaves room for the peaks and the transport stream's overhead. */
static int32_t highest_bitrate(const track* video, const track* audio)
{
    int64_t pictures = 0;
    for (track counted = *video; counted.position < counted.size; ++pictures)
        counted.position += picture_size(&counted);
    const double seconds = (double)pictures / video->frames_per_second;
    const double bitrate = 2 * 8 * (double)(video->size + audio->size) / (seconds > 0 ? seconds : 1);
    return bitrate < INT32_MAX ? (int32_t)bitrate : INT32_MAX;
}

static vemo_result send_tracks(track* video, track* audio, const char* host, uint16_t port, const char* name)
{
    const int32_t host_length = (int32_t)strlen(host);
    vemo_stream_config config = {0};
    vemo_prepare_configuration(&config, NULL, NULL);
    config.elementary = 1;
    config.video_codec = VEMO_VIDEO_H264;
    config.audio_codec = VEMO_AUDIO_AAC;
    config.scte35 = 1;
    config.max_latency = 1000;
    config.max_bitrate = highest_bitrate(video, audio);
    config.num_hosts = 1;
    config.sz_hosts = &host;
    config.host_lens = &host_length;
    config.ports = &port;
    config.sz_stream_id = name;
    config.stream_id_len = (int32_t)strlen(name);

    stream_handle* stream = NULL;
    vemo_result result = vemo_open_stream(NULL, &stream, config);
    if (result != VEMO_OK) return result;
    result = play(stream, video, audio, config.max_latency);
    vemo_close_stream(stream);
    return result;
}

int main(int argc, char** argv)
{
    track video = {.frames_per_second = argc == 7 ? read_frame_rate(argv[2]) : 0};
    track audio = {0};
    const uint16_t port = argc == 7 ? read_port(argv[5]) : 0;
    if (video.frames_per_second == 0 || port == 0) {
        fprintf(stderr,
                "usage: %s VIDEO.h264 FRAME_RATE AUDIO.aac HOST PORT STREAM_ID\n"
                "FRAME_RATE is in frames per second, from 1 to 1000: 25, 29.97\n",
                argv[0]);
        return 2;
    }

    vemo_result result = VEMO_ERROR_LOCAL_FILE;
    if (load(argv[1], &video) && load(argv[3], &audio)) {
        audio.frames_per_second = adts_frame_rate(&audio);
        vemo_configure_logging(VEMO_LOG_ERROR, show_error, NULL);
        result = send_tracks(&video, &audio, argv[4], port, argv[6]);
    }
    printf("%" PRId64 " pictures and %" PRId64 " audio frames sent, result %s (%" PRId32 ")\n",
           video.frames_sent, audio.frames_sent, result_name(result), result);
    free(video.data);
    free(audio.data);
    return result == VEMO_OK ? 0 : 1;
}
