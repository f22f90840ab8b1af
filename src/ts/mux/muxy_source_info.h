/// The description of one source of a muxer, and what follows from its stream type. Plain values.
#pragma once

#include <cstdint>
#include <vector>

namespace vemo {

inline constexpr std::uint8_t stream_type_mpeg1_video = 0x01;
inline constexpr std::uint8_t stream_type_mpeg2_video = 0x02;
inline constexpr std::uint8_t stream_type_mpeg1_audio = 0x03;
inline constexpr std::uint8_t stream_type_mpeg2_audio = 0x04;
inline constexpr std::uint8_t stream_type_private_pes = 0x06;
inline constexpr std::uint8_t stream_type_aac_adts = 0x0F;
inline constexpr std::uint8_t stream_type_aac_latm = 0x11;
inline constexpr std::uint8_t stream_type_h264 = 0x1B;
inline constexpr std::uint8_t stream_type_hevc = 0x24;
inline constexpr std::uint8_t stream_type_ac3 = 0x81;
inline constexpr std::uint8_t stream_type_eac3 = 0x87;

enum class es_kind { video, audio, private_data, scte35, unknown };

struct muxy_source_info {
    /// The owner's number for the source, by which it pushes frames.
    std::uint16_t index = 0;
    std::uint16_t pid = 0;
    /// The PMT's stream_type.
    std::uint8_t es_type = 0;
    /// Video only: the H.264 level_idc and profile_idc, which give the size of the receiver's buffer.
    std::uint16_t level = 0;
    std::uint16_t profile = 0;
    /// bit/s. It paces audio, and sizes the first frame buffer of video.
    std::int32_t max_bitrate = 0;
    /// For the source's entry in the PMT.
    std::vector<std::uint8_t> descriptors;

    /// Opus, AC-3 and E-AC-3 in private PES packets are audio too; their descriptors tell.
    es_kind kind() const;
    /// The stream_id of the source's PES packets.
    std::uint8_t stream_id() const;
};

}  // namespace vemo
