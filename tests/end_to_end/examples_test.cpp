// The examples, run as a new user would against a receiver: their usage, the input that they refuse before
// anything goes out, what they say when the server goes away, and what their exit status says of a stream.

#include "end_to_end/host.h"
#include "support/process.h"
#include "support/rig/free_port.h"
#include "support/rig/lossy_link.h"
#include "support/temp_dir.h"
#include "support/ts_builders.h"
#include "support/wait.h"

#include <gmock/gmock.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <deque>
#include <filesystem>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace vemo::test {
namespace {

using testing::HasSubstr;

const std::string send_ts = VEMO_SEND_TS;
const std::string send_frames = VEMO_SEND_FRAMES;
const std::string upload = VEMO_UPLOAD;
const std::string test_server = VEMO_TEST_SERVER;

/// One AAC frame of `size` bytes, header included: 44.1 kHz, stereo.
bytes adts_frame(std::size_t size)
{
    bytes frame = {0xFF,
                   0xF1,
                   0x50,
                   static_cast<std::uint8_t>(0x80 | (size >> 11 & 3)),
                   static_cast<std::uint8_t>(size >> 3),
                   static_cast<std::uint8_t>((size & 7) << 5 | 0x1F),
                   0xFC};
    frame.resize(size, 0x21);
    return frame;
}

/// A key frame of H.264, 320 by 240, with its delimiter and parameter sets, and random data behind the start
/// of its slice header.
bytes picture()
{
    return join({from_hex("00000001 09f0 00000001 6742c01e da0507e4 000001 68ce3c80 000001 65 8884"),
                 random_bytes(500)});
}

/// The same picture, but for its sequence parameter set, which counts the order of the pictures with
/// pic_order_cnt_type 1.
bytes picture_counted_by_type_1()
{
    return join({from_hex("00000001 09f0 00000001 6742c01e d7a0507e40 000001 68ce3c80 000001 65 8884"),
                 random_bytes(500)});
}

/// Bits for headers made by hand, the first one highest, with unsigned Exp-Golomb codes.
struct bit_writer {
    bit_writer& bits(std::uint32_t value, int count)
    {
        for (int bit = count - 1; bit >= 0; --bit, ++written) {
            if (written % 8 == 0) out.push_back(0);
            out.back() |= static_cast<std::uint8_t>((value >> bit & 1) << (7 - written % 8));
        }
        return *this;
    }
    bit_writer& code(std::uint32_t value)
    {
        const int length = std::bit_width(value + 1);
        return bits(0, length - 1).bits(value + 1, length);
    }
    /// With the stop bit behind the last.
    bytes done() { return bits(1, 1).out; }

    bytes out;
    int written = 0;
};

/// A picture of H.264, 320 by 240, whose sequence gives the order in which pictures are shown in each slice
/// header, with 16 bits (pic_order_cnt_type 0). `order` is that of this one, which is a reference picture
/// only when it is the key frame.
bytes counted_picture(std::uint32_t order, bool key)
{
    const bytes sequence = bit_writer()
                               .bits(0x42c01e, 24)  // baseline profile, level 3
                               .code(0)             // its id
                               .code(0)             // 4 bits of frame_num
                               .code(0)             // pic_order_cnt_type
                               .code(12)            // 16 bits of the order
                               .code(1)             // reference frames
                               .bits(0, 1)          // no gaps in frame_num
                               .code(19)            // 20 macroblocks wide
                               .code(14)            // 15 high
                               .bits(1, 1)          // frames only
                               .done();
    bit_writer slice;
    slice.code(0).code(0).code(0).bits(0, 4);  // first macroblock, slice type, parameter set, frame_num
    if (key) slice.code(0);                    // idr_pic_id
    const bytes header = slice.bits(order, 16).done();
    return join({from_hex("00000001 09f0 00000001 67"), sequence, from_hex("000001 68ce3c80 000001"),
                 bytes{static_cast<std::uint8_t>(key ? 0x65 : 0x01)}, header});
}

/// Files of each kind, which the examples take or refuse for what they start with. They last 10 s, but for
/// the short ones, which last 2 s and are streamed to their end.
struct inputs {
    temp_dir directory;
    std::string stream = directory.write("clip.ts", rig::synthetic_stream(100));
    std::string short_stream = directory.write("short.ts", rig::synthetic_stream(760));  // at 4 Mbit/s
    std::string random = directory.write("random.bin", random_bytes(100'000));
    std::string empty = directory.write("empty.ts", "");
    std::string video = write_frames("video.h264", 250, [](int) { return picture(); });
    std::string audio = write_frames("audio.aac", 431, [](int) { return adts_frame(200); });
    std::string short_video = write_frames("short.h264", 50, [](int) { return picture(); });
    std::string short_audio = write_frames("short.aac", 87, [](int) { return adts_frame(200); });

    template <class Frame>
    std::string write_frames(const std::string& name, int count, Frame frame) const
    {
        bytes all;
        for (int i = 0; i < count; ++i) all = join({all, frame(i)});
        return directory.write(name, all);
    }
};

struct usage_case {
    std::string arguments;
    int status;
    std::string message;
};

TEST(examples, print_their_usage_on_stdout_and_succeed_when_asked)
{
    for (const std::string& program : {send_ts, send_frames, upload})
        for (const char* option : {" --help", " -h"}) {
            std::string output;
            EXPECT_NO_THROW(output = run(program + option + " 2>/dev/null"));
            EXPECT_THAT(output, testing::StartsWith("usage: " + program + " ")) << program << option;
        }
}

TEST(examples, refuse_what_they_cannot_send_and_say_why_before_anything_goes_out)
{
    const inputs files;
    bytes broken = rig::synthetic_stream(20);
    broken.at(50 * 188) = 0x48;
    const std::string broken_stream = files.directory.write("broken.ts", broken);
    const std::string ragged_stream =
        files.directory.write("ragged.ts", join({rig::synthetic_stream(20), bytes(100, 0x47)}));
    const std::string counted_by_type_1 = files.write_frames(
        "counted.h264", 2, [](int i) { return i == 0 ? picture() : picture_counted_by_type_1(); });
    // The second picture is shown after the 17 that follow it, further than a decoder can hold them.
    const std::string too_far = files.write_frames("far.h264", 19, [](int i) {
        return counted_picture(i == 0 ? 0 : i == 1 ? 200 : 2 * (i - 1), i == 0);
    });
    // Cut from a longer stream behind its parameter sets.
    const std::string without_sets = files.write_frames("without_sets.h264", 2, [](int) {
        return join({from_hex("00000001 09f0 000001 65 8884"), random_bytes(500)});
    });
    bytes cut_short = counted_picture(0, true);
    cut_short.erase(cut_short.end() - 3, cut_short.end());  // the slice header ends before the order
    const std::string cut = files.directory.write("cut.h264", cut_short);
    const std::string hevc =
        files.directory.write("video.hevc", from_hex("00000001 4601 10 00000001 40010c01"));
    rig::receiver server;
    const std::string port = std::to_string(server.port());
    const std::string address = "127.0.0.1:" + port;
    const std::string folder = files.directory.path().string();
    const usage_case cases[] = {
        {send_frames + " " + counted_by_type_1 + " 25 " + files.audio + " " + address + " cam1", 1,
         "counted.h264: picture 2, at byte " + std::to_string(picture().size()) +
             ", cannot be placed in presentation order: its pictures count their order by pic_order_cnt_type "
             "1"},
        {send_frames + " " + too_far + " 25 " + files.audio + " " + address + " cam1", 1,
         "far.h264: picture 2 would be shown as picture 19, further from its place than the 16 pictures that "
         "a "
         "decoder holds, so its order count does not follow from those before it as one encoder's counts do, "
         "as where files are joined: make it again with -c:v libx264 -x264-params aud=1\n"},
        {send_frames + " " + without_sets + " 25 " + files.audio + " " + address + " cam1", 1,
         "without_sets.h264: picture 1, at byte 0, cannot be placed in presentation order: its slice names a "
         "picture parameter set that no unit before it holds, as where a file cut from a longer stream has "
         "lost "
         "the parameter sets that came before the cut: put them back at its start\n"},
        {send_frames + " " + cut + " 25 " + files.audio + " " + address + " cam1", 1,
         "cut.h264: picture 1, at byte 0, cannot be placed in presentation order: its slice header is cut "
         "short\n"},
        {send_frames + " " + hevc + " 25 " + files.audio + " " + address + " cam1", 1,
         "video.hevc: holds H.265 video, which is not sent here"},
        {send_ts + " " + files.random + " " + address + " cam1 4M", 1,
         "random.bin: no transport stream: byte 0 is 0x"},
        // The library sends what it is given, so what cannot be a transport stream is refused whole.
        {send_ts + " " + broken_stream + " " + address + " cam1 4M", 1,
         "broken.ts: no transport stream: byte 9400 is 0x48, where the sync byte 0x47"},
        {send_ts + " " + ragged_stream + " " + address + " cam1 4M", 1,
         "ragged.ts: no transport stream: its last 100 bytes, from byte 26320, are no whole packet"},
        {send_frames + " " + files.video + " 25 " + files.audio + " " + address + " cam1 --bogus", 2,
         "\"--bogus\" is no option: the only one is --help, or -h\nusage: "},
        {send_ts + " -v " + files.stream + " " + address + " cam1 4M", 2, "\"-v\" is no option"},
        {send_ts + " " + files.empty + " " + address + " cam1 4M", 1, "empty.ts: is empty"},
        {send_ts + " " + folder + " " + address + " cam1 4M", 1,
         folder + ": is a directory, where a transport-stream file belongs"},
        {send_ts + " " + files.stream + " " + address + " cam1 10527", 2,
         "BITRATE \"10527\" is below the least, 10528 bit/s (a datagram of 1316 bytes a second)"},
        {send_ts + " " + files.stream + " " + address + " cam1 4Mbit", 2,
         "BITRATE \"4Mbit\" is no bitrate: a whole number of bit/s"},
        // A number with a sign is no option, but no bitrate, port or frame rate either.
        {send_ts + " " + files.stream + " " + address + " cam1 -4M", 2,
         "BITRATE \"-4M\" is no bitrate: a whole number of bit/s with no sign"},
        {upload + " " + files.stream + " " + address + " /clips -20M", 2,
         "BITRATE \"-20M\" is no bitrate: a whole number of bit/s with no sign"},
        {send_ts + " " + files.stream + " 127.0.0.1 -5000 cam1 4M", 2,
         "PORT \"-5000\" is no port from 1 to 65535"},
        {send_frames + " " + files.video + " -25 " + files.audio + " " + address + " cam1", 2,
         "FRAME_RATE \"-25\" is no decimal number"},
        {send_ts + " " + files.stream + " 127.0.0.1 cam1 4M", 2, "HOST:PORT \"127.0.0.1\" has no port"},
        {send_ts + " " + files.stream + " :" + port + " cam1 4M", 2,
         "HOST:PORT \":" + port + "\" has no host before its port"},
        {send_ts + " " + files.stream + " 127.0.0.1 0 cam1 4M", 2, "PORT \"0\" is no port from 1 to 65535"},
        {send_ts + " " + files.stream + " " + address + " cam1", 2,
         "3 arguments given, where 4 are wanted, or 5 with HOST and PORT apart\nusage: "},
        {send_frames + " " + files.audio + " 25 " + files.video + " " + address + " cam1", 1,
         "audio.aac: holds AAC audio where H.264 video belongs: are the two files swapped?"},
        {send_frames + " " + files.video + " 25 " + files.video + " " + address + " cam1", 1,
         "video.h264: holds video where AAC audio belongs"},
        {send_frames + " " + files.random + " 25 " + files.audio + " " + address + " cam1", 1,
         "random.bin: no H.264 video in Annex B form"},
        {send_frames + " " + files.video + " 25 " + files.random + " " + address + " cam1", 1,
         "random.bin: no AAC audio with ADTS headers"},
        {send_frames + " " + files.video + " 0x19 " + files.audio + " " + address + " cam1", 2,
         "FRAME_RATE \"0x19\" is no decimal number"},
        {send_frames + " " + files.video + " 1e1 " + files.audio + " " + address + " cam1", 2,
         "FRAME_RATE \"1e1\" is no decimal number"},
        {upload + " " + files.stream + " " + address + " /clips 11359", 2,
         "BITRATE \"11359\" is below the least, 11360 bit/s"},
        {upload + " " + files.stream + " " + address + " /clips 99999999999G", 2,
         "BITRATE \"99999999999G\" is above the most, 9223372036854775807 bit/s"},
        {upload + " - " + address + " /clips 20M", 2, "FILE \"-\" is not taken for the standard input"},
        {send_frames + " " + files.video + " 25 - " + address + " cam1", 2,
         "AUDIO.aac \"-\" is not taken for the standard input"},
        {upload + " " + files.stream + " 127.0.0.1 /clips 20M", 2, "HOST:PORT \"127.0.0.1\" has no port"},
        {upload + " " + folder + "/missing.bin " + address + " /clips 20M", 1,
         "missing.bin: No such file or directory\n"},
        {upload + " " + folder + " " + address + " /clips 20M", 1,
         folder + ": is a directory, where the file to upload belongs"},
        {upload + " " + files.stream + " " + address + " /clips 20M --resume", 2,
         "\"--resume\" is no option"},
        // What the library refuses to ask the server to store, as a command line that cannot be taken.
        {upload + " " + files.stream + " " + address + " /a:b 20M", 2,
         "DIRECTORY \"/a:b\" holds ':', and a directory may hold none of \" * : < > ? |\nusage: "},
        {upload + " " + files.stream + " " + address + " /../x 20M", 2,
         "DIRECTORY \"/../x\" holds a \"..\" step"},
        {upload + " " + files.stream + " " + address + " ' ' 20M", 2, "DIRECTORY \" \" is empty"},
        {upload + " '" + folder + "/a\\..' " + address + " /clips 20M", 2,
         "a\\..\" has a name that holds a \"..\" step between backslashes"},
        // A file of the system says that it is empty, and would arrive so.
        {upload + " /proc/cpuinfo " + address + " /clips 20M", 1,
         "/proc/cpuinfo: says that its size is 0 but holds data"},
    };
    for (const usage_case& each : cases) {
        process example(each.arguments);
        EXPECT_EQ(example.wait(), each.status) << each.arguments << "\n" << example.output();
        EXPECT_THAT(example.output(), HasSubstr(each.message));
        EXPECT_THAT(example.output(), testing::Not(HasSubstr("Connecting"))) << "it connects first";
        EXPECT_EQ(server.recorded().sessions.size(), 0u) << each.arguments;
    }
}

// What a user has at hand is often an MP4 file, or H.264 without delimiters: send_frames gives the line that
// makes of it what it takes, and takes what that line makes.
TEST(examples, send_frames_gives_the_lines_that_make_its_files_and_sends_what_they_make)
{
    const temp_dir directory;
    const std::string clip = directory.file("clip.mp4");
    const std::string bare = directory.file("bare.h264");
    run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine -t 1 -threads 1"
        " -c:v libx264 -preset veryfast -c:a aac " +
        clip);
    run("ffmpeg -v error -nostdin -i " + clip + " -map 0:v -c copy " + bare);
    const std::string audio = directory.write("any.aac", adts_frame(200));
    rig::receiver nobody;
    const std::string address = " 127.0.0.1:" + std::to_string(nobody.port()) + " cam1";
    const std::regex advice("ffmpeg -i .*? (with_delimiters\\.h264|video\\.h264|audio\\.aac)");
    // The last takes the video that the first line makes.
    const std::string video = directory.file("video.h264");
    for (const std::string& arguments :
         {clip + " 25 " + audio, bare + " 25 " + audio, video + " 25 " + clip}) {
        process example(send_frames + " " + arguments + address);
        EXPECT_EQ(example.wait(), 1);
        std::smatch line;
        const std::string output = example.output();
        ASSERT_TRUE(std::regex_search(output, line, advice)) << output;
        run("cd " + directory.path().string() + " && ffmpeg -v error -nostdin" + line.str().substr(6));
    }
    EXPECT_EQ(nobody.recorded().sessions.size(), 0u);

    std::deque<rig::receiver> servers;
    std::deque<process> examples;
    for (const std::string& made : {video, directory.file("with_delimiters.h264")})
        examples.emplace_back(send_frames + " " + made + " 25 " + directory.file("audio.aac") +
                              " 127.0.0.1:" + std::to_string(servers.emplace_back().port()) + " cam1");
    for (process& example : examples) EXPECT_EQ(example.wait(), 0) << example.output();
}

/// The first `count` bytes of `whole`.
bytes first_bytes(const bytes& whole, std::size_t count)
{
    return {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(count)};
}

struct cut_end_case {
    const char* name;
    bytes video_end;  ///< Behind 10 whole pictures.
    bytes audio_end;  ///< Behind 10 whole frames.
    std::string video_says;
    std::string audio_says;
};

// A file cut short ends inside its last picture or frame, with some of its units there or none: it is sent
// but for that one, and it says so.
TEST(examples, send_frames_leaves_out_a_last_picture_or_frame_that_is_cut_short_and_says_so)
{
    const bytes whole_picture = picture();
    const cut_end_case cases[] = {
        {"after a delimiter and inside a frame", from_hex("00000001 09f0"), first_bytes(adts_frame(200), 100),
         "(it holds no slice)", "(it holds 100 of its 200 bytes)"},
        {"inside a slice header and a frame header", first_bytes(whole_picture, whole_picture.size() - 502),
         first_bytes(adts_frame(200), 4), "(its slice header is cut short)",
         "(it holds 4 bytes, less than its header)"},
    };
    bytes video;
    bytes audio;
    for (int i = 0; i < 10; ++i) {
        video = join({video, whole_picture});
        audio = join({audio, adts_frame(200)});
    }
    // Each case in a folder of its own, with a receiver of its own, all at once.
    std::deque<temp_dir> directories;
    std::deque<rig::receiver> servers;
    std::deque<process> examples;
    for (const cut_end_case& each : cases) {
        const temp_dir& directory = directories.emplace_back();
        examples.emplace_back(send_frames + " " +
                              directory.write("video.h264", join({video, each.video_end})) + " 25 " +
                              directory.write("audio.aac", join({audio, each.audio_end})) +
                              " 127.0.0.1:" + std::to_string(servers.emplace_back().port()) + " cam1");
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(examples[i].wait(), 0) << examples[i].output();
        const std::string output = examples[i].output();
        EXPECT_THAT(output,
                    HasSubstr("video.h264: ends inside picture 11, which starts at byte " +
                              std::to_string(video.size()) + " and is cut short " + cases[i].video_says +
                              ": it is left out, and the 10 pictures before it are sent\n"));
        EXPECT_THAT(output, HasSubstr("audio.aac: ends inside the frame at byte 2000, which is cut short " +
                                      cases[i].audio_says +
                                      ": it is left out, and the 10 frames before it are sent\n"));
        EXPECT_THAT(output, HasSubstr("\n10 pictures and 10 audio frames sent\n"));
    }
}

/// The times of the video packets of a transport stream, in the order of the file, as ffprobe reads them.
std::vector<std::pair<std::int64_t, std::int64_t>> video_times(const std::string& path)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> times;
    std::istringstream lines(
        run("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " + path));
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t comma = line.find(','); comma != std::string::npos)
            times.emplace_back(std::stoll(line), std::stoll(line.substr(comma + 1)));
    return times;
}

/// Each picture's place in presentation order, by its place in decoding order.
std::vector<std::size_t> places_shown(const std::vector<std::pair<std::int64_t, std::int64_t>>& times)
{
    std::vector<std::size_t> decoded(times.size());
    std::iota(decoded.begin(), decoded.end(), 0);
    std::ranges::stable_sort(decoded, {}, [&](std::size_t picture) { return times[picture].first; });
    std::vector<std::size_t> shown(times.size());
    for (std::size_t place = 0; place < decoded.size(); ++place) shown[decoded[place]] = place;
    return shown;
}

// A bare H.264 file has no time stamps, and a picture that B-frames refer to comes before them: each picture
// has to be marked with the time at which it is shown, which ffmpeg's own muxer gives it.
TEST(examples, send_frames_shows_b_frames_in_their_place_and_the_sound_with_the_pictures)
{
    const temp_dir directory;
    const std::string made = directory.file("made.ts");
    const std::string video = directory.file("video.h264");
    const std::string audio = directory.file("audio.aac");
    const std::string received = directory.file("received.ts");
    run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine -t 2 -threads 1"
        " -c:v libx264 -preset veryfast -x264-params aud=1:keyint=25 -c:a aac " +
        made);
    run("ffmpeg -v error -nostdin -i " + made + " -map 0:v -c copy " + video + " -map 0:a -c copy " + audio);

    process server(test_server + " --sessions 1 --seconds 60 --quiet --output " + received);
    process example(send_frames + " " + video + " 25 " + audio +
                    " 127.0.0.1:" + std::to_string(announced_port(server)) + " cam1");
    EXPECT_EQ(example.wait(), 0) << example.output();
    ASSERT_EQ(server.wait(), 0) << server.output();

    const auto expected = video_times(made);
    const auto arrived = video_times(received);
    ASSERT_EQ(arrived.size(), expected.size()) << example.output();
    std::vector<std::size_t> in_order(expected.size());
    std::iota(in_order.begin(), in_order.end(), 0);
    ASSERT_NE(places_shown(expected), in_order) << "the clip has no B-frames";
    EXPECT_EQ(places_shown(arrived), places_shown(expected));
    constexpr std::int64_t picture_ticks = 90'000 / 25;
    std::int64_t first_shown = arrived.front().first;
    for (std::size_t picture = 0; picture < arrived.size(); ++picture) {
        const auto [pts, dts] = arrived[picture];
        EXPECT_GE(pts, dts) << "picture " << picture;
        EXPECT_EQ(dts, arrived.front().second + std::int64_t(picture) * picture_ticks)
            << "picture " << picture;
        first_shown = std::min(first_shown, pts);
    }
    std::istringstream sound(
        run("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 " + received));
    std::string first_sound;
    while (std::getline(sound, first_sound) && first_sound.empty()) {
    }
    ASSERT_FALSE(first_sound.empty());
    EXPECT_EQ(std::stoll(first_sound), first_shown) << "the sound starts with the first picture shown";
}

/// Where each picture of an H.264 file with access unit delimiters begins.
std::vector<std::size_t> picture_starts(const bytes& video)
{
    const bytes delimiter = from_hex("00000001 09");
    std::vector<std::size_t> starts;
    for (auto at = std::ranges::search(video, delimiter).begin(); at != video.end();
         at = std::ranges::search(at + 1, video.end(), delimiter.begin(), delimiter.end()).begin())
        starts.push_back(static_cast<std::size_t>(at - video.begin()));
    return starts;
}

/// The file from the picture `first` on, as a file cut from a longer stream is, with the parameter sets that
/// follow the first picture's delimiter put back behind that of `first`, as a decoder needs them.
bytes cut_at(const bytes& video, std::size_t first)
{
    constexpr std::ptrdiff_t delimiter_size = 6;
    const bytes start_code = from_hex("000001");
    const auto next_unit = [&](bytes::const_iterator from) {
        return std::search(from, video.end(), start_code.begin(), start_code.end());
    };
    auto unit = next_unit(video.begin() + delimiter_size);
    while (unit + 3 < video.end() && ((unit[3] & 31) == 7 || (unit[3] & 31) == 8)) unit = next_unit(unit + 3);
    const bytes sets(video.begin() + delimiter_size, unit[-1] == 0 ? unit - 1 : unit);
    const auto picture = video.begin() + static_cast<std::ptrdiff_t>(picture_starts(video).at(first));
    return join(
        {bytes(picture, picture + delimiter_size), sets, bytes(picture + delimiter_size, video.end())});
}

struct cut_case {
    const char* name;
    std::string x264_settings;  ///< Besides the delimiters.
    int pictures;
    /// Each file sent starts at one of these pictures, by their place in the file; 0 sends it whole.
    std::vector<std::size_t> cuts;
};

using cut_video = testing::TestWithParam<cut_case>;

// A file cut from a longer stream may start on pictures that refer to pictures cut away, and whose order
// counts follow those of the reference picture before them. Whatever picture it starts on, its pictures are
// shown in the order that ffmpeg's own muxer gives them.
TEST_P(cut_video, send_frames_shows_every_picture_in_its_place_wherever_the_file_starts)
{
    const cut_case& setup = GetParam();
    const temp_dir directory;
    const std::string made = directory.file("made.ts");
    const std::string video = directory.file("video.h264");
    run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=160x90:rate=25 -frames:v " +
        std::to_string(setup.pictures) + " -threads 1 -c:v libx264 -preset veryfast -x264-params aud=1" +
        (setup.x264_settings.empty() ? "" : ":" + setup.x264_settings) + " " + made);
    run("ffmpeg -v error -nostdin -i " + made + " -c copy " + video);
    const bytes whole = read_file(video);
    const auto expected = video_times(made);
    ASSERT_EQ(picture_starts(whole).size(), expected.size());
    const std::string audio = directory.write("audio.aac", join({adts_frame(200), adts_frame(200)}));

    // A thousand pictures a second, which takes the same marks of their order in a fraction of the time.
    std::deque<process> servers;
    std::deque<process> examples;
    for (const std::size_t cut : setup.cuts) {
        const std::string name = std::to_string(cut);
        const std::string file =
            cut == 0 ? video : directory.write("from_" + name + ".h264", cut_at(whole, cut));
        servers.emplace_back(test_server + " --sessions 1 --seconds 60 --quiet --output " +
                             directory.file("received_" + name + ".ts"));
        examples.emplace_back(send_frames + " " + file + " 1000 " + audio +
                              " 127.0.0.1:" + std::to_string(announced_port(servers.back())) + " cam1");
    }
    for (std::size_t i = 0; i < setup.cuts.size(); ++i) {
        const std::size_t cut = setup.cuts[i];
        SCOPED_TRACE("from picture " + std::to_string(cut));
        if (examples[i].wait() != 0) {
            ADD_FAILURE() << examples[i].output();
            servers[i].terminate();
            continue;
        }
        ASSERT_EQ(servers[i].wait(), 0) << servers[i].output();
        const auto arrived = video_times(directory.file("received_" + std::to_string(cut) + ".ts"));
        const std::vector kept(expected.begin() + static_cast<std::ptrdiff_t>(cut), expected.end());
        ASSERT_EQ(arrived.size(), kept.size()) << examples[i].output();
        EXPECT_EQ(places_shown(arrived), places_shown(kept));
    }
}

// libx264 gives order counts of 4 to 8 bits, which wrap within a group of pictures longer than a few dozen,
// as its default of 250 is. A file cut at a B-frame starts on pictures that refer to pictures cut away; one
// of an open group of pictures has more of them behind each I-frame.
INSTANTIATE_TEST_SUITE_P(
    , cut_video,
    testing::Values(cut_case{"b_frames_without_a_pyramid", "bframes=1:b-pyramid=none", 40, {4, 12, 20, 28}},
                    cut_case{"an_open_group_of_pictures", "bframes=3:open-gop=1:keyint=30", 60, {15, 16}},
                    cut_case{
                        "a_pyramid_of_b_frames", "bframes=3:b-pyramid=normal:keyint=50", 80, {13, 17, 65}},
                    cut_case{"default_settings", "", 100, {0, 47, 49}}),
    [](const auto& info) { return info.param.name; });

struct streaming_case {
    const char* name;
    std::string (*command)(const inputs& files, const std::string& address);
};

using streaming_example = testing::TestWithParam<streaming_case>;

TEST_P(streaming_example, names_the_error_that_ended_the_session)
{
    const inputs files;
    rig::receiver server;
    process example(GetParam().command(files, "127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(server.wait_for_bytes(1)) << example.output();

    constexpr std::uint32_t authentication = 8;
    server.send(rig::make_disconnect(authentication));
    EXPECT_EQ(example.wait(), 1);
    EXPECT_THAT(example.output(), HasSubstr("the stream failed: VEMO_ERROR_AUTHENTICATION (" +
                                            std::to_string(VEMO_ERROR_AUTHENTICATION) + ")\n"));
}

TEST_P(streaming_example, says_when_the_server_has_been_silent_for_three_seconds)
{
    const inputs files;
    rig::receiver server;
    process example(GetParam().command(files, "127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(server.wait_for_bytes(1)) << example.output();
    ASSERT_TRUE(wait_until([&] { return example.output().find("on the wire") != std::string::npos; }))
        << "a report is printed first\n"
        << example.output();

    // send_frames tells it in its line of each second, which may come when the silence is a little longer.
    server.set_silent(true);
    const std::regex silence("\\n[ .0-9]+s  .*no report from the server for [34] s\\n");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(example.output(), silence); }, 10s))
        << example.output();
}

TEST(examples, send_ts_fails_when_the_server_stays_silent_after_the_end)
{
    const inputs files;
    rig::receiver server;
    process example(send_ts + " " + files.stream + " 127.0.0.1:" + std::to_string(server.port()) +
                    " cam1 1M");
    ASSERT_TRUE(server.wait_for_bytes(1)) << example.output();
    server.set_silent(true);
    EXPECT_EQ(example.wait(), 1);
    EXPECT_THAT(
        example.output(),
        testing::ContainsRegex("No report from the server (has come|for [0-9]+ s, since (about [0-9]+ s into "
                               "the stream|the stream began), so it may lack all)"));
}

struct ending_case {
    const char* name;
    rig::impairment path;
    int status;
    std::string last_line;
    int seconds = 2;  ///< The length of the clip, at 4 Mbit/s.
};

// A script can tell a stream with packets lost for good from one whose losses were all repaired.
TEST(examples, send_ts_exits_with_3_only_when_the_last_report_counts_packets_lost_for_good)
{
    const temp_dir directory;
    const ending_case cases[] = {
        {"a bottleneck of half the stream's rate",
         {.bitrate = 2'000'000},
         3,
         "repaired and [1-9][0-9]* lost\\.\n$"},
        {"a tenth lost each way, all repaired", {.loss = 0.1, .delay = 25ms}, 0, "repaired and 0 lost\\.\n$"},
        // The server asks for a lost packet many times before it gives it up, which takes 14 s at this round
        // trip, far longer than the latency. The packets that leave the sender's store before their resend
        // comes are lost for good, and only those that a full store pushes out leave it, so the clip is twice
        // as long as the store.
        {"a fifth lost each way at a round trip of 1 s",
         {.loss = 0.2, .delay = 500ms},
         3,
         "repaired and [1-9][0-9]* lost\\.\n$",
         4},
    };
    for (const ending_case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string clip = directory.write("clip.ts", rig::synthetic_stream(380 * each.seconds));
        rig::receiver server;
        rig::link_settings rules = rig::link_settings::both_ways(each.path);
        rules.to_sender.bitrate = 0;
        const rig::lossy_link link(server.local(), rules);
        process example(send_ts + " " + clip + " 127.0.0.1:" + std::to_string(link.port()) + " cam1 4M");
        EXPECT_EQ(example.wait(), each.status) << example.output();
        EXPECT_THAT(example.output(),
                    testing::ContainsRegex("In the end the receiver counts [0-9]+ packets dropped "
                                           "by the network, [0-9]+ " +
                                           each.last_line));
        EXPECT_THAT(example.output(), HasSubstr(" and " + std::to_string(server.session().lost) + " lost.\n"))
            << "the server counts another loss";
    }
}

struct stop_case {
    const char* name;
    std::string (*command)(const inputs& files, const std::string& address);
    std::string under_way;           ///< What its output shows once data have gone out.
    std::string stopped;             ///< Its last line, after "Stopped by SIGINT: ".
    bool says_bytes_stored = false;  ///< The first number of that line is the bytes that the server stores.
};

using stopped_example = testing::TestWithParam<stop_case>;

// A stream that is stopped as a user stops it is closed, so that the server ends its session at once and
// does not wait for a sender that has gone; and the example says so, and how far it came. An output that
// has lost its reader, as `| head` leaves it, stops it the same way, as SIGPIPE would end it: a reader of
// bytes or one of lines, which a progress line that a carriage return redraws would never give its second
// line.
TEST_P(stopped_example, closes_its_stream_says_how_far_it_came_and_exits_with_128_and_the_signal)
{
    const inputs files;
    struct stop_way {
        int number;
        std::string reader;  ///< The command that the output is piped to, for SIGPIPE.
    };
    for (const auto& [number, reader] : {stop_way{SIGINT, ""}, stop_way{SIGTERM, ""},
                                         stop_way{SIGPIPE, "head -c 300"}, stop_way{SIGPIPE, "head -n 2"}}) {
        const std::string name = number == SIGINT    ? "SIGINT"
                                 : number == SIGTERM ? "SIGTERM"
                                                     : "SIGPIPE \\(its output has no reader\\)";
        SCOPED_TRACE(name + " " + reader);
        process server(test_server + " --sessions 1 --seconds 60 --quiet");
        const std::string command =
            GetParam().command(files, "127.0.0.1:" + std::to_string(announced_port(server)));
        if (number == SIGPIPE) {
            // The reader goes once it has what it wants, and the next line that the example writes finds
            // none; what the example says then goes to stderr.
            process example(command + " | " + reader + " >/dev/null; exit ${PIPESTATUS[0]}");
            EXPECT_EQ(example.wait(), 128 + number) << example.output();
            EXPECT_THAT(example.output(), testing::ContainsRegex("(^|\n)Stopped by " + name + ": " +
                                                                 GetParam().stopped + "\n$"));
        } else {
            process example(command);
            ASSERT_TRUE(wait_until(
                [&] { return std::regex_search(example.output(), std::regex(GetParam().under_way)); }, 10s))
                << example.output();

            example.signal(number);
            const rig::time_point signalled = rig::clock::now();
            EXPECT_EQ(example.wait(), 128 + number) << example.output();
            EXPECT_LT(rig::clock::now() - signalled, 2s);
            EXPECT_THAT(example.output(),
                        testing::ContainsRegex("\nStopped by " + name + ": " + GetParam().stopped + "\n$"));
            if (GetParam().says_bytes_stored) {
                const std::string output = example.output();
                std::smatch said;
                ASSERT_TRUE(std::regex_search(output, said, std::regex("Stopped by [A-Z]+: ([0-9]+) ")));
                EXPECT_TRUE(wait_until([&] {
                    return server.output().find(" bytes=" + said[1].str() + " ") != std::string::npos;
                })) << "it says that it sent "
                    << said[1] << " bytes\n"
                    << server.output();
            }
        }
        EXPECT_TRUE(wait_until([&] { return server.output().find("\nsession ") != std::string::npos; }, 3s))
            << "the server still waits for the sender\n"
            << server.output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    , stopped_example,
    testing::Values(
        stop_case{
            "send_ts",
            [](const inputs& files, const std::string& address) {
                return send_ts + " " + files.stream + " " + address + " cam1 100k";
            },
            "on the wire",
            "[1-9][0-9]* datagrams sent, [1-9][0-9]* bytes, [0-9]+\\.[0-9] s of the file; the stream is "
            "closed\\."},
        stop_case{
            "send_frames",
            [](const inputs& files, const std::string& address) {
                return send_frames + " " + files.video + " 25 " + files.audio + " " + address + " cam1";
            },
            "on the wire",
            "[1-9][0-9]* pictures and [1-9][0-9]* audio frames sent, [0-9]+\\.[0-9] s of the files; the "
            "stream is closed\\."},
        stop_case{"upload",
                  [](const inputs& files, const std::string& address) {
                      return upload + " " + files.stream + " " + address + " /clips 100k";
                  },
                  " [1-9][0-9]* of [0-9]+ bytes",
                  "[1-9][0-9]* of [0-9]+ bytes sent; the upload is closed, and the same command goes on "
                  "behind what the server holds\\.",
                  true}),
    [](const auto& info) { return info.param.name; });

// With no server, an open is silent for 10 s before it fails: the examples say that they connect, and a
// signal meanwhile ends them at once. Each takes the address as HOST:PORT, or as HOST and PORT apart.
TEST(examples, say_that_they_connect_and_stop_at_once_on_a_signal_meanwhile)
{
    const inputs files;
    const std::string port = std::to_string(rig::free_loopback_port(SOCK_DGRAM));
    const std::string nobody = "127.0.0.1:" + port;
    const std::string commands[] = {
        send_ts + " " + files.stream + " " + nobody + " cam1 4M",
        send_frames + " " + files.video + " 25 " + files.audio + " " + nobody + " cam1",
        upload + " " + files.stream + " " + nobody + " /clips 20M",
        send_ts + " " + files.stream + " 127.0.0.1 " + port + " cam1 4M",
        send_frames + " " + files.video + " 25 " + files.audio + " 127.0.0.1 " + port + " cam1",
        upload + " " + files.stream + " 127.0.0.1 " + port + " /clips 20M",
    };
    for (const std::string& command : commands) {
        process example(command);
        ASSERT_TRUE(wait_until([&] {
            return example.output().find("Connecting to " + nobody + " for the ") != std::string::npos;
        })) << command
            << "\n"
            << example.output();
        example.signal(SIGINT);
        const rig::time_point signalled = rig::clock::now();
        EXPECT_EQ(example.wait(), 130) << command << "\n" << example.output();
        EXPECT_LT(rig::clock::now() - signalled, 2s);
        EXPECT_THAT(example.output(), testing::EndsWith(": stopped by SIGINT while connecting\n"));
    }
}

// A signal that comes before the open has begun is acted on before it: here the SIGPIPE of the line that says
// that it connects, which finds that its output has lost its reader.
TEST(examples, do_not_connect_once_their_output_has_lost_its_reader)
{
    const inputs files;
    const std::string nobody = "127.0.0.1:" + std::to_string(rig::free_loopback_port(SOCK_DGRAM));
    const std::string commands[] = {
        send_ts + " " + files.stream + " " + nobody + " cam1 4M",
        send_frames + " " + files.video + " 25 " + files.audio + " " + nobody + " cam1",
        upload + " " + files.stream + " " + nobody + " /clips 20M",
    };
    for (const std::string& command : commands) {
        // The reader of the pipe has gone before the example starts.
        process example("exec 3> >(exit 0); wait $!; " + command + " >&3");
        const rig::time_point started = rig::clock::now();
        EXPECT_EQ(example.wait(), 128 + SIGPIPE) << command << "\n" << example.output();
        EXPECT_LT(rig::clock::now() - started, 3s) << "it connected first";
        EXPECT_THAT(example.output(),
                    testing::EndsWith(": stopped by SIGPIPE (its output has no reader) before connecting\n"));
    }
}

// The input of send_ts may be a pipe that stays idle for long: a stop is seen meanwhile, and not only when
// the pipe writes again.
TEST(examples, send_ts_stops_at_once_while_its_input_pipe_is_idle)
{
    const bytes clip = rig::synthetic_stream(10);
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        rig::receiver server;
        // The pipe of the process substitution stays open while the test's end of the input does.
        process example("exec " + send_ts + " - 127.0.0.1:" + std::to_string(server.port()) +
                        " cam1 1500k < <(exec cat)");
        example.write_input({reinterpret_cast<const char*>(clip.data()), clip.size()});
        ASSERT_TRUE(server.wait_for_bytes(clip.size())) << example.output();

        example.signal(number);
        EXPECT_TRUE(
            wait_until([&] { return example.output().find("\nStopped by ") != std::string::npos; }, 3s))
            << "it still waits for its input\n"
            << example.output();
        EXPECT_EQ(example.wait(), 128 + number) << example.output();
        EXPECT_THAT(example.output(), HasSubstr(": 10 datagrams sent, 13160 bytes"));
        EXPECT_TRUE(server.wait_until([](const rig::recording& seen) { return seen.session().ended; }));
    }
}

/// The command with a terminal of its own for its output, as at a user's shell.
std::string on_a_terminal(const std::string& command)
{
    return "script -qefc '" + command + "' /dev/null";
}

// The progress of an upload tells of a silent server, as the streams do, and no longer climbs: on a terminal,
// where each look redraws the line, and in a pipe, where each state is a line of its own.
TEST(examples, upload_says_when_the_server_has_been_silent_and_shows_how_far_it_was_then)
{
    const temp_dir directory;
    const std::string file = directory.write("clip.bin", random_bytes(4'000'000));
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "into a pipe");
        rig::receiver server;
        const std::string command =
            upload + " " + file + " 127.0.0.1:" + std::to_string(server.port()) + " /clips 400k";
        process example(terminal ? on_a_terminal(command) : command);
        const std::regex silence(std::string(terminal ? "\r" : "\n") +
                                 " *[0-9.]+ %  ([0-9]+) of 4000000 bytes  no report from the server for "
                                 "[0-9]+ s");
        // The bytes that each line of silence shows.
        const auto shown = [&] {
            const std::string output = example.output();
            std::vector<std::string> bytes;
            for (auto line = std::sregex_iterator(output.begin(), output.end(), silence);
                 line != std::sregex_iterator(); ++line)
                bytes.push_back((*line)[1]);
            return bytes;
        };
        ASSERT_TRUE(server.wait_for_bytes(20'000)) << example.output();
        ASSERT_THAT(shown(), testing::IsEmpty()) << example.output();

        server.set_silent(true);
        std::vector<std::string> lines;
        ASSERT_TRUE(wait_until([&] { return (lines = shown()).size() >= 3; }, 15s)) << example.output();
        EXPECT_EQ(std::set(lines.begin(), lines.end()).size(), 1u) << "the bytes shown climb\n"
                                                                   << example.output();
        if (!terminal) {
            EXPECT_THAT(example.output(), testing::Not(HasSubstr("\r")));
        }
    }
}

// A line of the library's log never lands inside the progress line that a terminal shows, which it would end
// on the screen.
TEST(examples, upload_gives_a_line_of_the_log_a_line_of_its_own)
{
    const temp_dir directory;
    const std::string file = directory.write("clip.bin", random_bytes(4'000'000));
    rig::receiver server;
    process example(
        on_a_terminal(upload + " " + file + " 127.0.0.1:" + std::to_string(server.port()) + " /clips 400k"));
    ASSERT_TRUE(server.wait_for_bytes(20'000)) << example.output();
    ASSERT_TRUE(wait_until([&] { return example.output().find(" bytes ") != std::string::npos; }));

    // The library cannot read on, and says so in its log.
    std::filesystem::resize_file(file, 30'000);
    EXPECT_EQ(example.wait(), 1);
    const std::string output = example.output();
    EXPECT_THAT(output, HasSubstr("\r  "));
    EXPECT_THAT(output, HasSubstr("[E]"));
    EXPECT_THAT(output, testing::Not(testing::ContainsRegex(" bytes [^\n]*(\\[E\\]|Vemo ver)"))) << output;
}

INSTANTIATE_TEST_SUITE_P(, streaming_example,
                         testing::Values(streaming_case{"send_ts",
                                                        [](const inputs& files, const std::string& address) {
                                                            return send_ts + " " + files.stream + " " +
                                                                   address + " cam1 100k";
                                                        }},
                                         streaming_case{"send_frames",
                                                        [](const inputs& files, const std::string& address) {
                                                            return send_frames + " " + files.video + " 25 " +
                                                                   files.audio + " " + address + " cam1";
                                                        }}),
                         [](const auto& info) { return info.param.name; });

constexpr rig::duration never = rig::duration::max();

/// What goes wrong near the end of a stream, by the time since the first media packet went through the link,
/// or for the way back since the newest one.
struct end_faults {
    // The media packets first sent in this span are lost, and so are their resends.
    rig::duration lost_from = never;
    rig::duration lost_until = never;
    // From then on the link loses everything, both ways.
    rig::duration cut_from = never;
    // What the server sends in this span after the newest media packet is lost.
    rig::duration back_cut_from = never;
    rig::duration back_cut_until = never;
};

/// A filter for the link that brings the faults about, and counts the media packets sent in `sent`.
rig::lossy_link::filter bring_about(const end_faults& faults, std::atomic<std::int64_t>& sent)
{
    return [faults, &sent, first = std::optional<rig::time_point>(), newest = rig::time_point(),
            lost = std::set<std::uint16_t>()](const rig::link_datagram& datagram) mutable {
        const rig::time_point now = rig::clock::now();
        const int type = rig::type_of(datagram.data);
        if (datagram.way == rig::direction::to_server && (rig::is_media(type) || rig::is_resend(type))) {
            const std::uint16_t sequence = rig::sequence_of(datagram.data);
            if (rig::is_media(type)) {
                first = first.value_or(now);
                newest = now;
                sent = std::max<std::int64_t>(sent, sequence + 1);
                if (now - *first >= faults.lost_from && now - *first < faults.lost_until)
                    lost.insert(sequence);
            }
            if (lost.contains(sequence)) return true;
        }
        if (!first) return false;
        if (now - *first >= faults.cut_from) return true;
        return datagram.way == rig::direction::to_sender && now - newest >= faults.back_cut_from &&
               now - newest < faults.back_cut_until;
    };
}

struct end_case {
    const char* name;
    std::string (*command)(const inputs& files, const std::string& address);
    end_faults faults;
    rig::impairment path;  ///< Each way, besides the faults.
    std::vector<int> statuses;
    std::string last_line;
};

std::string short_send_ts(const inputs& files, const std::string& address)
{
    return send_ts + " " + files.short_stream + " " + address + " cam1 4M";
}

std::string short_send_frames(const inputs& files, const std::string& address)
{
    return send_frames + " " + files.short_video + " 25 " + files.short_audio + " " + address + " cam1";
}

const std::string lost_in_the_end =
    "In the end the receiver counts [0-9]+ packets dropped by the network, [0-9]+ repaired and [1-9][0-9]* "
    "lost\\.\n$";
// Cut off 1.9 s into the stream, so last heard from then, to the nearest second that a status counts.
const std::string silent_server =
    "No report from the server for [0-9]+ s, since about [12] s into the stream, so it may lack all that was "
    "sent after that\\.\n$";

// Each stream lasts about 2 s, and the server never gets it whole: an exit status of 0 would be false. The
// last report that comes before the end has had its time counts no packet lost, and says nothing of the end.
const end_case end_cases[] = {
    {"send_ts_cut_off_shortly_before_the_end", short_send_ts, {.cut_from = 1900ms}, {}, {1}, silent_server},
    {"send_frames_cut_off_shortly_before_the_end",
     short_send_frames,
     {.cut_from = 1900ms},
     {},
     {1},
     silent_server},
    {"send_ts_whose_last_packets_are_lost_while_the_reports_are",
     short_send_ts,
     {.lost_from = 1850ms, .back_cut_from = 500ms, .back_cut_until = 2600ms},
     {},
     {3},
     lost_in_the_end},
    {"send_frames_whose_last_packets_are_lost_while_the_reports_are",
     short_send_frames,
     {.lost_from = 1850ms, .back_cut_from = 500ms, .back_cut_until = 2600ms},
     {},
     {3},
     lost_in_the_end},
    // Whatever else the half that is lost each way takes, the packets lost for good are found missing by
    // those that follow them, and given up in the time that the reports are cut.
    {"send_frames_through_half_lost_each_way",
     short_send_frames,
     {.lost_from = 1500ms, .lost_until = 1600ms, .back_cut_from = 300ms, .back_cut_until = 2600ms},
     {.loss = 0.5, .delay = 25ms},
     {1, 3},
     "(" + lost_in_the_end + "|No report made after the end of the stream (came within|was settled).*\n$)"},
};

using ending_example = testing::TestWithParam<end_case>;

TEST_P(ending_example, does_not_exit_with_0_while_the_server_lacks_packets)
{
    const end_case& setup = GetParam();
    const inputs files;
    rig::receiver server;
    std::atomic<std::int64_t> sent = 0;  // outlives the link, whose thread counts
    rig::lossy_link link(server.local(), rig::link_settings::both_ways(setup.path));
    link.drop_if(bring_about(setup.faults, sent));
    process example(setup.command(files, "127.0.0.1:" + std::to_string(link.port())));
    const int status = example.wait();

    EXPECT_LT(server.session().delivered, sent) << "the server has the whole stream";
    EXPECT_THAT(setup.statuses, testing::Contains(status)) << example.output();
    EXPECT_THAT(example.output(), testing::ContainsRegex(setup.last_line));
}

INSTANTIATE_TEST_SUITE_P(, ending_example, testing::ValuesIn(end_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vemo::test
