/*
 * Hands the frames of an H.264 file and of an AAC file to the library in real time, as an encoder would, and
 * injects one splice cue on the way. The library makes the transport stream. Each second a line gives the
 * frames sent and the receiver's last report, and the last line the figures of the final report.
 *
 *     send_frames VIDEO.h264 FRAME_RATE AUDIO.aac HOST:PORT STREAM_ID
 *
 * HOST and PORT may also come as two arguments. Bare files have no time stamps and no frame boundaries, so
 * the video must have access unit delimiters, and the audio must have ADTS headers:
 *
 *     ffmpeg -i clip.mp4 -c:v libx264 -x264-params aud=1 video.h264 -c:a aac audio.aac
 *
 * where a clip.mp4 of 10 s, of a test picture and a tone, comes from
 *
 *     ffmpeg -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 10 -pix_fmt yuv420p clip.mp4
 *
 * The pictures go out in the order of the file, which is the order in which they are decoded, each at its
 * time in that order; each is marked with the time at which it is shown, which its picture order count
 * gives, so B-frames are shown in their place.
 *
 * Files that are not of that kind are refused before anything is sent. Each is read whole first, so it must
 * be a regular file and not a pipe. A file that ends inside its last picture or audio frame, as one cut short
 * does, is sent without it, and it says so; but a cut inside a picture's coded data, behind its headers,
 * cannot be seen here, and that picture goes out as it is.
 *
 * The end of the stream has had its time once its last packet has gone (the muxer holds the last ones for
 * up to 100 ms, and audio beyond the last picture until the next picture is late), the latency of 1 s has
 * passed, and 1.2 s more in which the server gives up what it cannot repair. It then waits up to 5 s for the
 * final report: the first that the server made since in which every packet dropped by the network is
 * repaired or lost. The exit status is 0 when that report counts no packet lost, and 3 when it counts some.
 * It is 1 when a file cannot be sent or the stream fails, or when no such report comes, so that it cannot be
 * told what arrived: the last line says why. It is 2 for a command line that it cannot take.
 *
 * It cannot know how many packets the muxer made, so it cannot see the loss of the stream's last packets
 * where the server had not learnt of it when it made that report: the report counts them neither as dropped
 * nor as lost, and the status is still 0 or 3.
 *
 * The first SIGINT or SIGTERM stops it: it sends no more, closes the stream, which tells the server that it
 * has ended, and says how much went out. It then exits with 130 after SIGINT and 143 after SIGTERM, as a
 * shell gives for a command that the signal ended. It stops the same way, with 141 as after SIGPIPE, when
 * its output goes to a pipe that has lost its reader, and says so on stderr. A second SIGINT or SIGTERM, or a
 * signal while it connects, ends it at once.
 */
#define _POSIX_C_SOURCE 200809L

#include <vemo.h>

#include "common.h"
#include "h264_order.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static const char synopsis[] = "VIDEO.h264 FRAME_RATE AUDIO.aac HOST:PORT STREAM_ID";

enum {
    TICKS_PER_SECOND = 90000,
    /* The stream's clock trails the frames, so their time stamps start a little above zero. */
    FIRST_TIMESTAMP = TICKS_PER_SECOND,
    ADTS_HEADER_SIZE = 7,
    /* How far a picture can be from its place in presentation order, by the most pictures that a decoder
       holds. */
    MOST_REORDERED = 16,
    AAC_FRAME_SAMPLES = 1024,
    LATENCY_MS = 1000,
    /* How often to look at the stream while waiting for a frame's time. */
    LOOK_TICKS = (int64_t)LOOK_US * TICKS_PER_SECOND / SECOND_US,
    /* The muxer holds packets for a full datagram up to this long, and audio that outlasts the last picture
       until the next picture is this much later than the step between the last two says, of 400 ms at
       most. */
    MUXER_HOLD_TICKS = TICKS_PER_SECOND / 10,
    LONGEST_STEP_TICKS = TICKS_PER_SECOND * 4 / 10
};

/* A file in memory, and how much of it has been sent. */
typedef struct track {
    const char* path;
    uint8_t* data;
    size_t size;
    size_t position;
    int64_t frames_read; /* handed to the library, whether it took them or not */
    int64_t frames_sent;
    double frames_per_second;
    /* Of video, the place in presentation order of each picture, by its place in the file; and how many
       pictures the first is shown after it is decoded, so that none is shown before it is decoded. */
    int64_t* shown;
    int64_t delay;
} track;

/* The two files on their way, and what has been printed of them. */
typedef struct feeder {
    stream_handle* stream;
    track* video;
    track* audio;
    int64_t start_us; /* on monotonic_us() */
    server_watch watch;
    int64_t seconds_told;
    stream_end end;
} feeder;

/* Reads a whole regular file into memory, and says on stderr why it cannot: false then. */
static bool load(const char* path, track* file)
{
    file->path = path;
    struct stat about;
    /* Looked at before it is opened, because opening a named pipe waits for a writer. */
    if (stat(path, &about) != 0) {
        perror(path);
        return false;
    }
    if (!S_ISREG(about.st_mode)) {
        fprintf(stderr,
                "%s: is not a regular file, which it must be, as it is read whole before it is sent\n", path);
        return false;
    }
    if (about.st_size == 0) {
        fprintf(stderr, "%s: is empty\n", path);
        return false;
    }
    FILE* input = fopen(path, "rb");
    if (!input) {
        perror(path);
        return false;
    }
    file->data = malloc((size_t)about.st_size);
    if (file->data) file->size = fread(file->data, 1, (size_t)about.st_size, input);
    const bool loaded = file->data && !ferror(input) && file->size > 0;
    if (!file->data)
        fprintf(stderr, "%s: is too long to be held in memory\n", path);
    else if (ferror(input))
        fprintf(stderr, "%s: cannot be read: %s\n", path, strerror(errno));
    else if (!loaded)
        fprintf(stderr, "%s: is empty\n", path);
    fclose(input);
    return loaded;
}

/* The access unit delimiter, with its start code, that begins each picture. */
static const uint8_t delimiter[] = {0, 0, 0, 1, 9};

/* The next picture reaches up to the following delimiter. 0 at the end of the file. */
static size_t picture_size(const track* video)
{
    for (size_t at = video->position + 1; at + sizeof delimiter <= video->size; ++at)
        if (memcmp(video->data + at, delimiter, sizeof delimiter) == 0) return at - video->position;
    return video->size - video->position;
}

/* A picture's place in presentation order, and in the file. */
typedef struct placed_picture {
    h264_picture_order order;
    int64_t decoded;
} placed_picture;

static int compare_places(const void* one, const void* other)
{
    const placed_picture* a = one;
    const placed_picture* b = other;
    if (a->order.idr_pictures != b->order.idr_pictures)
        return a->order.idr_pictures < b->order.idr_pictures ? -1 : 1;
    if (a->order.count != b->order.count) return a->order.count < b->order.count ? -1 : 1;
    return a->decoded < b->decoded ? -1 : a->decoded > b->decoded;
}

/*
 * Reads where each picture is shown, from the first of the file's pictures to the last, into `places`, which
 * has room for all. A last picture that the file ends inside of is left out of the track, and said so on
 * stderr. Returns the pictures placed; or says on stderr why one cannot be placed, and returns -1.
 */
static int64_t read_places(track* video, placed_picture* places)
{
    h264_order_reader* reader = calloc(1, sizeof *reader);
    if (!reader) {
        fprintf(stderr, "%s: is too long to be held in memory\n", video->path);
        return -1;
    }
    int64_t decoded = 0;
    const char* why = NULL;
    bool cut_short = false;
    size_t size = 0;
    track at = *video;
    for (; at.position < at.size && !why; ++decoded) {
        size = picture_size(&at);
        places[decoded].decoded = decoded;
        why = h264_read_picture(reader, at.data + at.position, size, &places[decoded].order, &cut_short);
        if (!why) at.position += size;
    }
    free(reader);
    if (!why) return decoded;
    if (cut_short && at.position + size == at.size && decoded > 1) {
        fprintf(stderr,
                "%s: ends inside picture %" PRId64 ", which starts at byte %zu and is cut short (%s): it is"
                " left out, and the %" PRId64 " pictures before it are sent\n",
                video->path, decoded, at.position, why, decoded - 1);
        video->size = at.position;
        return decoded - 1;
    }
    fprintf(stderr, "%s: picture %" PRId64 ", at byte %zu, cannot be placed in presentation order: %s\n",
            video->path, decoded, at.position, why);
    return -1;
}

/*
 * Gives each picture its place in presentation order: after those of the IDR pictures before it, by its
 * order count, and in the order of the file where two counts are equal. Says on stderr why it cannot:
 * false then.
 */
static bool order_pictures(track* video)
{
    int64_t pictures = 0;
    for (track counted = *video; counted.position < counted.size; ++pictures)
        counted.position += picture_size(&counted);
    placed_picture* places = malloc((size_t)pictures * sizeof *places);
    video->shown = malloc((size_t)pictures * sizeof *video->shown);
    bool ordered = places && video->shown;
    if (!ordered) fprintf(stderr, "%s: is too long to be held in memory\n", video->path);
    if (ordered) pictures = read_places(video, places);
    ordered = ordered && pictures >= 0;
    if (ordered) qsort(places, (size_t)pictures, sizeof *places, compare_places);
    for (int64_t shown = 0; ordered && shown < pictures; ++shown) {
        const int64_t decoded = places[shown].decoded;
        video->shown[decoded] = shown;
        if (decoded - shown > video->delay) video->delay = decoded - shown;
        if (decoded - shown > MOST_REORDERED || shown - decoded > MOST_REORDERED) {
            fprintf(stderr,
                    "%s: picture %" PRId64 " would be shown as picture %" PRId64
                    ", further from its place than the %d pictures that a decoder holds, so its order count"
                    " does not follow from those before it as one encoder's counts do, as where files are"
                    " joined: make it again with -c:v libx264 -x264-params aud=1\n",
                    video->path, decoded + 1, shown + 1, MOST_REORDERED);
            ordered = false;
        }
    }
    free(places);
    return ordered;
}

/* Whether an ADTS header starts at the track's position: 12 bits of sync word, then the MPEG version, and a
   layer that is always 0. */
static bool adts_header_here(const track* audio)
{
    const uint8_t* header = audio->data + audio->position;
    return audio->size - audio->position >= 2 && header[0] == 0xFF && (header[1] & 0xF6) == 0xF0;
}

/* The size that the header at the track's position gives its frame, header included; 0 where no whole header
   is. */
static size_t adts_declared_size(const track* audio)
{
    const uint8_t* header = audio->data + audio->position;
    if (!adts_header_here(audio) || audio->size - audio->position < ADTS_HEADER_SIZE) return 0;
    return (size_t)((header[3] & 3) << 11 | header[4] << 3 | header[5] >> 5);
}

/* The size of the frame at the track's position, header included; 0 at the end or where no whole frame is. */
static size_t adts_frame_size(const track* audio)
{
    const size_t size = adts_declared_size(audio);
    return size >= ADTS_HEADER_SIZE && size <= audio->size - audio->position ? size : 0;
}

static double adts_frame_rate(const track* audio)
{
    static const double sample_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
    const size_t index = audio->data[2] >> 2 & 15;
    return index < sizeof sample_rates / sizeof *sample_rates ? sample_rates[index] / AAC_FRAME_SAMPLES : 0;
}

static bool starts_with_start_code(const track* file)
{
    const uint8_t* bytes = file->data;
    return (file->size >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) ||
           (file->size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1);
}

/* Whether the file starts as H.265 does: with the two-byte header of a parameter set or a delimiter, as no
   H.264 file starts. */
static bool starts_as_h265(const track* file)
{
    const uint8_t* bytes = file->data;
    const size_t header = file->size >= 4 && bytes[2] == 0 ? 4 : 3;
    return starts_with_start_code(file) && file->size >= header + 2 && bytes[header] >= 0x40 &&
           bytes[header] <= 0x46 && bytes[header] % 2 == 0 && bytes[header + 1] == 1;
}

/* Whether the file is an MP4 one, which opens with a box of type ftyp. */
static bool is_mp4(const track* file)
{
    return file->size >= 8 && memcmp(file->data + 4, "ftyp", 4) == 0;
}

/* Says on stderr why the video cannot be sent, and gives each picture its place: false when it cannot. */
static bool check_video(track* video)
{
    if (video->size >= sizeof delimiter && memcmp(video->data, delimiter, sizeof delimiter) == 0)
        return order_pictures(video);
    if (starts_as_h265(video))
        fprintf(stderr,
                "%s: holds H.265 video, which is not sent here: make H.264 with -c:v libx264 -x264-params"
                " aud=1\n",
                video->path);
    else if (starts_with_start_code(video))
        fprintf(stderr,
                "%s: its first unit is no access unit delimiter, 00 00 00 01 09, which tells one picture from"
                " the next: put them in with ffmpeg -i %s -c:v copy -bsf:v h264_metadata=aud=insert"
                " with_delimiters.h264, or make it with -x264-params aud=1\n",
                video->path, video->path);
    else if (is_mp4(video))
        fprintf(
            stderr,
            "%s: is an MP4 file, where bare H.264 video belongs: take the video out with ffmpeg -i %s -c:v"
            " copy -bsf:v h264_mp4toannexb,h264_metadata=aud=insert video.h264\n",
            video->path, video->path);
    else if (adts_frame_size(video) > 0)
        fprintf(stderr, "%s: holds AAC audio where H.264 video belongs: are the two files swapped?\n",
                video->path);
    else
        fprintf(stderr,
                "%s: no H.264 video in Annex B form: it does not start with the start code 00 00 01\n",
                video->path);
    return false;
}

/* Says on stderr why the audio cannot be sent: false then. A last frame that the file ends inside of is left
   out, and said so. */
static bool check_audio(track* audio)
{
    track rest = *audio;
    int64_t frames = 0;
    for (; adts_frame_size(&rest) > 0; ++frames) rest.position += adts_frame_size(&rest);
    const size_t left = rest.size - rest.position;
    const size_t declared = adts_declared_size(&rest);
    const bool cut_short = adts_header_here(&rest) && (left < ADTS_HEADER_SIZE || declared > left);
    char held[100];
    if (declared > 0)
        snprintf(held, sizeof held, "it holds %zu of its %zu bytes", left, declared);
    else
        snprintf(held, sizeof held, "it holds %zu bytes, less than its header", left);

    audio->frames_per_second = frames > 0 ? adts_frame_rate(audio) : 0;
    if (audio->frames_per_second == 0) {
        if (cut_short && frames == 0)
            fprintf(stderr,
                    "%s: ends inside its first frame, which is cut short (%s): no frame is left to send\n",
                    audio->path, held);
        else if (starts_with_start_code(audio))
            fprintf(stderr, "%s: holds video where AAC audio belongs: are the two files swapped?\n",
                    audio->path);
        else if (is_mp4(audio))
            fprintf(
                stderr,
                "%s: is an MP4 file, where bare AAC audio belongs: take the audio out with ffmpeg -i %s -vn"
                " -c:a copy audio.aac\n",
                audio->path, audio->path);
        else
            fprintf(stderr, "%s: no AAC audio with ADTS headers: it does not start with one\n", audio->path);
        return false;
    }
    if (cut_short)
        fprintf(
            stderr,
            "%s: ends inside the frame at byte %zu, which is cut short (%s): it is left out, and the %" PRId64
            " frames before it are sent\n",
            audio->path, rest.position, held, frames);
    else if (left > 0)
        fprintf(stderr, "%s: no ADTS header at byte %zu of %zu, so only the frames before it are sent\n",
                audio->path, rest.position, audio->size);
    return true;
}

/* The time of a number of frames of the track, in ticks. */
static int64_t frames_time(const track* source, int64_t frames)
{
    return (int64_t)((double)frames * TICKS_PER_SECOND / source->frames_per_second);
}

/* The time of the track's next frame in the order of the file, in ticks from the start. */
static int64_t next_time(const track* source)
{
    return frames_time(source, source->frames_read);
}

/* Ticks since a start on monotonic_us(). */
static int64_t ticks_since(int64_t start_us)
{
    return (monotonic_us() - start_us) * TICKS_PER_SECOND / SECOND_US;
}

/* Sleeps until a time in ticks from a start on monotonic_us(), rounded up to the next microsecond. */
static void sleep_until_tick(int64_t start_us, int64_t ticks)
{
    sleep_until(start_us + (ticks * SECOND_US + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND);
}

/* Prints a line each second: the frames sent, and the receiver's last report or the server's silence. */
static void print_progress(feeder* feeder)
{
    const int64_t seconds = ticks_since(feeder->start_us) / TICKS_PER_SECOND;
    if (seconds <= feeder->seconds_told) return;
    feeder->seconds_told = seconds;
    printf("%4" PRId64 " s  %5" PRId64 " pictures  %5" PRId64 " audio frames  ", seconds,
           feeder->video->frames_sent, feeder->audio->frames_sent);
    receiver_report report;
    const int64_t silent_s = silent_seconds(&feeder->watch);
    if (silent_s > 0)
        printf("no report from the server for %" PRId64 " s\n", silent_s);
    else if (read_report(feeder->stream, &report))
        print_report(&report);
    else
        puts("no report from the server yet");
    fflush(stdout);
}

/*
 * Waits for a time in ticks from the start, or, given the end of the stream, until the wait for its final
 * report is over; and says why if the stream fails meanwhile. A stop ends the wait too.
 */
static vemo_result wait_for(feeder* feeder, int64_t ticks, stream_end* end)
{
    while (!stop_requested()) {
        const vemo_result result = session_error(feeder->stream, &feeder->watch);
        if (result != VEMO_OK) {
            print_failure("the stream failed", result);
            return result;
        }
        print_progress(feeder);
        const int64_t now = ticks_since(feeder->start_us);
        if (end ? look_at_end(end, feeder->stream) : now >= ticks) return VEMO_OK;
        sleep_until_tick(feeder->start_us, ticks - now < LOOK_TICKS ? ticks : now + LOOK_TICKS);
    }
    return VEMO_OK;
}

/*
 * Announces a break of 30 seconds that begins at `pts`. As with a frame, only a negative result is a failure
 * of the stream; a refused cue is told of, and the stream goes on without it.
 */
static vemo_result announce_break(stream_handle* stream, int64_t pts)
{
    const vemo_splice_insert cue = {.splice_event_id = 1,
                                    .out_of_network_indicator = 1,
                                    .program_splice_flag = 1,
                                    .duration_flag = 1,
                                    .splice_time = {.time_specified_flag = 1, .pts_time = (uint64_t)pts},
                                    .auto_return = 1,
                                    .duration = 30 * TICKS_PER_SECOND};
    const vemo_result result = vemo_inject_scte35(stream, cue);
    if (result == VEMO_INVALID_ARGUMENT) print_failure("vemo_inject_scte35 refused the cue", result);
    if (result >= 0) return VEMO_OK;
    print_failure("vemo_inject_scte35 failed", result);
    return result;
}

/*
 * Hands the track's next frame to the library. Only a negative result is a failure of the stream.
 * VEMO_INVALID_ARGUMENT refuses the frame, which is then skipped and not counted. After any other result the
 * frame is the library's, not to be sent again: VEMO_QUEUE_FULL says that the shaper's queue refused the
 * muxer's output, and the library sends that when the queue has room.
 */
static vemo_result send_frame(feeder* feeder, track* source, bool is_video, size_t size, int64_t pts,
                              int64_t dts)
{
    const vemo_result result = vemo_send_elementary_frame(feeder->stream, source->data + source->position,
                                                          (int32_t)size, is_video, pts, dts);
    if (result < 0) {
        print_failure("vemo_send_elementary_frame failed", result);
        return result;
    }
    source->position += size;
    ++source->frames_read;
    if (result == VEMO_INVALID_ARGUMENT)
        print_failure("vemo_send_elementary_frame refused a frame", result);
    else
        ++source->frames_sent;
    return VEMO_OK;
}

/* The time of the track's last frame in the order of the file, in ticks from the start, or -1 before the
   first. */
static int64_t last_time(const track* source)
{
    return source->frames_read > 0 ? frames_time(source, source->frames_read - 1) : -1;
}

/* When the muxer lets the last of the stream go, in ticks from the start: after the last frame, or, for audio
   beyond the last picture, when the next picture is late; and then for a full datagram. */
static int64_t muxed_end(const feeder* feeder)
{
    /* Audio is shown with the pictures, and so waits for their decoding times to reach it. */
    const int64_t last_picture = last_time(feeder->video);
    const int64_t last_audio =
        last_time(feeder->audio) < 0
            ? -1
            : last_time(feeder->audio) + frames_time(feeder->video, feeder->video->delay);
    int64_t end = last_picture > last_audio ? last_picture : last_audio;
    if (last_audio > last_picture && last_picture >= 0) {
        const int64_t step = next_time(feeder->video) - last_picture;
        const int64_t late =
            last_picture + (step < LONGEST_STEP_TICKS ? step : LONGEST_STEP_TICKS) + MUXER_HOLD_TICKS;
        if (late > end) end = late;
    }
    return end + MUXER_HOLD_TICKS;
}

/* Sends the files and waits for the final report; or returns VEMO_OK when a stop is asked for, which leaves
   the rest unsent. */
static vemo_result play(feeder* feeder)
{
    track* video = feeder->video;
    track* audio = feeder->audio;
    feeder->start_us = monotonic_us();

    /* Each picture is decoded at its time in the order of the file, and shown when its place in
       presentation order comes, after the delay that lets none be shown before it is decoded. The audio is
       shown with the pictures. */
    const int64_t shown_from = FIRST_TIMESTAMP + frames_time(video, video->delay);
    vemo_result result = announce_break(feeder->stream, shown_from + 5 * TICKS_PER_SECOND);
    while (result == VEMO_OK && (video->position < video->size || adts_frame_size(audio) > 0)) {
        const bool is_video = adts_frame_size(audio) == 0 ||
                              (video->position < video->size && next_time(video) <= next_time(audio));
        track* source = is_video ? video : audio;
        const size_t size = is_video ? picture_size(video) : adts_frame_size(audio);
        const int64_t pts =
            shown_from + (is_video ? frames_time(video, video->shown[video->frames_read]) : next_time(audio));
        const int64_t dts = is_video ? FIRST_TIMESTAMP + next_time(video) : VEMO_NO_TIMESTAMP;

        /* The status is read before each send: it says why a session failed only until the next one. */
        result = wait_for(feeder, next_time(source), NULL);
        if (stop_requested()) return VEMO_OK;
        if (result == VEMO_OK) result = send_frame(feeder, source, is_video, size, pts, dts);
    }
    if (result != VEMO_OK || stop_requested()) return result;
    /* Closing ends the resends, so the last packets first get their time to be repaired, and the receiver
       its time to report how the stream ended. */
    feeder->end =
        start_end(feeder->start_us + muxed_end(feeder) * SECOND_US / TICKS_PER_SECOND, LATENCY_MS, -1);
    return wait_for(feeder, INT64_MAX, &feeder->end);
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

/* Sends the tracks, and returns the exit status. */
static int send_tracks(track* video, track* audio, const char* host, uint16_t port, const char* name)
{
    const int32_t host_length = (int32_t)strlen(host);
    vemo_stream_config config = {0};
    vemo_prepare_configuration(&config, NULL, NULL);
    config.elementary = 1;
    config.video_codec = VEMO_VIDEO_H264;
    config.audio_codec = VEMO_AUDIO_AAC;
    config.scte35 = 1;
    config.max_latency = LATENCY_MS;
    config.max_bitrate = highest_bitrate(video, audio);
    config.num_hosts = 1;
    config.sz_hosts = &host;
    config.host_lens = &host_length;
    config.ports = &port;
    config.sz_stream_id = name;
    config.stream_id_len = (int32_t)strlen(name);

    feeder feeder = {.video = video, .audio = audio, .watch = start_watch()};
    char what[300];
    snprintf(what, sizeof what, "the stream %s", name);
    start_connecting(host, port, what);
    const vemo_result result = vemo_open_stream(NULL, &feeder.stream, config);
    end_connecting();
    if (result != VEMO_OK) {
        print_failure("vemo_open_stream failed", result);
        return STATUS_FAILED;
    }
    const bool played = play(&feeder) == VEMO_OK;
    if (stop_requested()) {
        vemo_close_stream(feeder.stream);
        fprintf(stop_line_output(),
                "Stopped by %s: %" PRId64 " pictures and %" PRId64
                " audio frames sent, %.1f s of the files; the stream is closed.\n",
                signal_name(stop_signal_number), video->frames_sent, audio->frames_sent,
                (double)video->frames_sent / video->frames_per_second);
        return stopped_status();
    }
    printf("%" PRId64 " pictures and %" PRId64 " audio frames sent\n", video->frames_sent,
           audio->frames_sent);
    const int status = played ? print_final_report(&feeder.end, &feeder.watch) : STATUS_FAILED;
    vemo_close_stream(feeder.stream);
    return status;
}

static void print_usage(const char* program)
{
    printf(
        "usage: %s %s\n"
        "       %s VIDEO.h264 FRAME_RATE AUDIO.aac HOST PORT STREAM_ID\n"
        "Sends an H.264 file with access unit delimiters (B-frames too), at FRAME_RATE pictures a second,\n"
        "and an AAC file with ADTS headers, in real time to the server at HOST:PORT as the stream\n"
        "STREAM_ID. FRAME_RATE is from 1 to 1000, in decimals: 25, 29.97. An IPv6 address goes in\n"
        "brackets: [::1]:5000. Make the files with\n"
        "  ffmpeg -i clip.mp4 -c:v libx264 -x264-params aud=1 video.h264 -c:a aac audio.aac\n"
        "where a clip.mp4 of 10 s, of a test picture and a tone, comes from\n"
        "  ffmpeg -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 10 -pix_fmt yuv420p "
        "clip.mp4\n"
        "Each is read whole before it is sent, so it must be a regular file and not a pipe.\n"
        "Each picture is marked with the time at which it is shown, which its slice header gives; a video\n"
        "whose order cannot be read so is refused, with the picture and why, before anything is sent.\n"
        "A last picture or audio frame that a file ends inside of is left out, and it says so.\n"
        "The server gets the transport stream that the library makes of them: to compare what it stored\n"
        "with the files, take the two out of it first, with\n"
        "  ffmpeg -i received.ts -map 0:v -c copy received.h264 -map 0:a -c copy received.aac\n",
        program, synopsis, program);
    print_stream_statuses(LATENCY_MS, 0);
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
    if (argc != 6 && argc != 7) return refuse_count(program, synopsis, argc - 1, 5);
    track video = {0};
    track audio = {0};
    if (!read_decimal(argv[2], 1, 1000, &video.frames_per_second))
        return refuse_argument(program, synopsis, "FRAME_RATE", argv[2],
                               "is no decimal number from 1 to 1000, such as 25 or 29.97");
    const char* host = NULL;
    uint16_t port = 0;
    const int refused = read_address(program, synopsis, argv + 4, argc == 7, &host, &port);
    if (refused) return refused;
    const char* name = argv[argc - 1];
    for (int i = 1; i <= 3; i += 2)
        if (strcmp(argv[i], "-") == 0)
            return refuse_argument(program, synopsis, i == 1 ? "VIDEO.h264" : "AUDIO.aac", argv[i],
                                   "is not taken for the standard input: each file is read whole before it "
                                   "is sent, so give the path of a regular file");

    int status = STATUS_FAILED;
    if (load(argv[1], &video) && load(argv[3], &audio) && check_video(&video) && check_audio(&audio)) {
        stop_on_signals(program);
        vemo_configure_logging(VEMO_LOG_ERROR, print_log_line, NULL);
        status = send_tracks(&video, &audio, host, port, name);
    }
    free(video.data);
    free(video.shown);
    free(audio.data);
    return status;
}
