/*
 * Has ffmpeg encode and mux a short clip, takes the resulting transport stream apart into frames
 * with times moved to a chosen start, and later judges another stream against that clip. Packets
 * are joined by PID into payload units, and each unit is read as one PES packet. Judging compares
 * decoded checksums first and then the time stamps that ffprobe shows, with the streams written to
 * a temp_dir for the tools to read.
 */
#include "support/media_clip.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>

#include "support/process.h"

namespace vemo::test {
namespace {

constexpr std::size_t packet_size = 188;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        // A line of nothing but commas becomes empty here, since npos + 1 is 0, and is dropped.
        line.erase(line.find_last_not_of(',') + 1);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::int64_t read_timestamp(const std::uint8_t* field)
{
    // The 33 bits are spread over five bytes, with marker bits between the groups: 21 00 37 77 41
    // gives 27 << 15 | 119 << 7 | 32 = 900000. The first group is widened because its top bit
    // lands on bit 32, past an int.
    return std::int64_t{field[0] & 0x0E} << 29 | field[1] << 22 | field[2] >> 1 << 15 | field[3] << 7 |
           field[4] >> 1;
}

/// The checksum of every decoded frame, by stream. Any complaint of the decoders is among the lines.
std::vector<std::string> decoded(const std::string& path)
{
    // Keeps only the stream index and the checksum, so shifted times make no difference. The
    // stable sort removes the interleaving of the streams but keeps the order within each.
    return lines_of(run("ffmpeg -v error -nostdin -threads 1 -i " + path +
                        " -map 0:v? -map 0:a? -vsync passthrough" +
                        " -f framemd5 - | grep -v '^#' | cut -d, -f1,6 | sort -s -t, -k1,1"));
}

void expect_timestamps(const bytes& stream, const media_clip& clip, bool video)
{
    using times = std::pair<std::int64_t, std::int64_t>;
    // The stream carries only 33 bits of a time, so both sides are reduced to them: 2^33 + 5
    // compares as 5.
    const auto wrapped = [](std::int64_t pts, std::int64_t dts) {
        return times{pts & (timestamp_wrap - 1), dts & (timestamp_wrap - 1)};
    };
    std::vector<times> given;
    for (const coded_frame& frame : clip.frames)
        if (frame.video == video) given.push_back(wrapped(frame.pts, frame.decoding_time()));

    std::vector<times> shown;
    const std::string kind = video ? "v" : "a";
    for (const std::string& line :
         ffprobe(stream, "-select_streams " + kind + " -show_entries packet=pts,dts"))
        shown.push_back(wrapped(std::stoll(line), std::stoll(line.substr(line.find(',') + 1))));
    EXPECT_EQ(shown, given) << "stream " << kind;
}

}  // namespace

media_clip encode_clip(const std::string& options, std::int64_t start)
{
    const temp_dir directory;
    const std::string path = directory.file("clip.ts");
    // Without a delay, every audio frame gets a PES packet of its own.
    run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i anoisesrc=seed=1 -ac "
        "2 -t 1"
        " -threads 1 -muxdelay 0 -output_ts_offset 10" +
        options + " " + path);

    media_clip clip{.transport_stream = read_file(path)};
    for (const unsigned pid : {0x100, 0x101})
        std::ranges::move(pes_frames(clip.transport_stream, pid), std::back_inserter(clip.frames));
    std::ranges::stable_sort(clip.frames, {}, &coded_frame::decoding_time);

    const bytes h264_delimiter = from_hex("00000001 09f0");
    const std::int64_t shift = start - clip.frames.at(0).decoding_time();
    for (coded_frame& frame : clip.frames) {
        frame.pts += shift;
        // A missing time must stay -1 through the shift, or the next line could not tell that this
        // video frame has to take its PTS as its DTS.
        if (frame.dts != -1) frame.dts += shift;
        if (frame.video && frame.dts == -1) frame.dts = frame.pts;
        if (frame.video && std::equal(h264_delimiter.begin(), h264_delimiter.end(), frame.data.begin()))
            frame.data.erase(frame.data.begin(), frame.data.begin() + std::ssize(h264_delimiter));
    }
    return clip;
}

unsigned pid_of(std::span<const std::uint8_t> packet)
{
    return (packet[1] & 0x1F) << 8 | packet[2];
}

std::vector<bytes> split_packets(const bytes& stream)
{
    std::vector<bytes> packets;
    for (std::size_t at = 0; at + packet_size <= stream.size(); at += packet_size)
        packets.emplace_back(&stream[at], &stream[at] + packet_size);
    return packets;
}

std::vector<bytes> payload_units(const bytes& stream, unsigned pid)
{
    std::vector<bytes> units;
    for (const bytes& packet : split_packets(stream)) {
        if (pid_of(packet) != pid || !(packet[3] & 0x10)) continue;
        if (packet[1] & 0x40) units.emplace_back();
        // An adaptation field stands before the payload with its length in byte 4, so a length of
        // 7 puts the payload at byte 12.
        const int start = packet[3] & 0x20 ? 5 + packet[4] : 4;
        if (!units.empty()) units.back().insert(units.back().end(), packet.begin() + start, packet.end());
    }
    return units;
}

std::vector<coded_frame> pes_frames(const bytes& stream, unsigned pid)
{
    std::vector<coded_frame> frames;
    // Byte 8 gives the length of the optional header fields. With both times, five bytes each at 9
    // and 14, it is at least 10, and the data begins at 19 or later.
    for (const bytes& pes : payload_units(stream, pid))
        frames.push_back({.video = pes[3] == 0xE0,
                          .pts = pes[7] & 0x80 ? read_timestamp(&pes[9]) : -1,
                          .dts = pes[7] & 0x40 ? read_timestamp(&pes[14]) : -1,
                          .data = {pes.begin() + 9 + pes[8], pes.end()}});
    return frames;
}

std::vector<std::string> ffprobe(const bytes& stream, const std::string& options)
{
    const temp_dir directory;
    return lines_of(
        run("ffprobe -v error -of csv=p=0 " + options + " " + directory.write("probed.ts", stream)));
}

void expect_plays_like(const bytes& stream, const media_clip& clip)
{
    const temp_dir directory;
    const std::string path = directory.write("judged.ts", stream);
    const std::vector<std::string> expected = decoded(directory.write("original.ts", clip.transport_stream));
    // Two decodings that both gave nothing would compare equal, so the reference must first show
    // at least a line for each of the 25 pictures.
    ASSERT_GE(expected.size(), 25u);
    EXPECT_EQ(decoded(path), expected);
    EXPECT_THAT(lines_of(run("ffprobe -v debug -count_packets -show_entries stream=index " + path)),
                testing::Not(testing::Contains(testing::HasSubstr("Continuity check failed"))));
    expect_timestamps(stream, clip, true);
    expect_timestamps(stream, clip, false);
}

}  // namespace vemo::test
