// Real frames from ffmpeg's encoders, and ffmpeg and ffprobe as judges of a transport stream made from them.
// Nothing here uses the library's readers.
#pragma once

#include <gtest/gtest.h>

#include "support/bytes.h"

namespace vemo::test {

inline constexpr std::int64_t timestamp_wrap = std::int64_t{1} << 33;

/// Encoder options. Both video codecs make B-frames and a key frame every ten pictures.
inline const std::string h264_video =
    " -c:v libx264 -preset veryfast -x264-params keyint=10:bframes=2:b-adapt=0";
inline const std::string hevc_video =
    " -c:v libx265 -preset ultrafast -x265-params keyint=10:bframes=2:log-level=none:pools=none";
inline const std::string no_video = " -vn";
inline const std::string aac_audio = " -c:a aac -b:a 128k";
inline const std::string opus_audio = " -c:a libopus -b:a 128k";
inline const std::string no_audio = " -an";

/// The content of one PES packet. A time that it does not have is -1.
struct coded_frame {
    bool video = false;
    std::int64_t pts = -1;
    std::int64_t dts = -1;
    bytes data;

    std::int64_t decoding_time() const { return dts == -1 ? pts : dts; }
};

struct media_clip {
    /// As ffmpeg's own muxer wrote it.
    bytes transport_stream;
    /// In decoding order. H.264 frames have no access unit delimiter.
    std::vector<coded_frame> frames;
};

/// One second at 25 pictures of 320x180 and with stereo noise. The first frame is decoded at `start`.
media_clip encode_clip(const std::string& options, std::int64_t start = 900'000);

unsigned pid_of(std::span<const std::uint8_t> packet);
std::vector<bytes> split_packets(const bytes& stream);
/// The payloads of a PID, joined from one payload_unit_start_indicator to the next.
std::vector<bytes> payload_units(const bytes& stream, unsigned pid);
std::vector<coded_frame> pes_frames(const bytes& stream, unsigned pid);

/// The lines of ffprobe's answer as comma-separated values, the empty ones left out.
std::vector<std::string> ffprobe(const bytes& stream, const std::string& options);

/// Expects that ffmpeg finds no continuity error in the stream and decodes the same pictures and sound as
/// from the clip's own, and that ffprobe shows the time stamps of the clip's frames.
void expect_plays_like(const bytes& stream, const media_clip& clip);

}  // namespace vemo::test
