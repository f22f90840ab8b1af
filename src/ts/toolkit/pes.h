/// Reads and writes the header of a PES packet, and spots the parameter sets that mark a key picture.
/// Nothing here allocates, locks or logs.
#pragma once

#include "ts/toolkit/field_writer.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemo {

inline constexpr std::uint8_t pes_stream_id_private = 0xBD;
inline constexpr std::uint8_t pes_stream_id_audio = 0xC0;
inline constexpr std::uint8_t pes_stream_id_video = 0xE0;

/// Start code, stream_id and PES_packet_length.
inline constexpr std::size_t pes_start_size = 6;
/// The two flag bytes and PES_header_data_length.
inline constexpr std::size_t pes_optional_header_size = 3;
inline constexpr std::size_t pes_timestamp_size = 5;

enum class pts_dts_flags : std::uint8_t { none = 0, pts = 2, pts_and_dts = 3 };

/// What the first transport-stream packet of a PES tells. Times are 90 kHz ticks.
struct pes_timestamps {
    std::size_t offset = 0;  ///< Where the PES starts in the packet.
    bool is_video = false;
    std::optional<std::uint64_t> pts;
    std::optional<std::uint64_t> dts;
};

/// Reads the PES header that a 188-byte packet starts. There is no result when the packet starts no payload
/// unit or the header is cut off by the packet's end; a PES without time stamps gives a result without them.
std::optional<pes_timestamps> ts_get_pes_timestamps(const std::uint8_t* packet);

/// Whether an H.264 sequence parameter set begins, behind a four-byte start code, in the first 183 bytes.
bool ts_has_h264_sps(byte_view data);

/// Whether an HEVC sequence parameter set begins, behind either start code, in the first 183 bytes.
bool ts_has_hevc_sps(byte_view data);

/// Writes the first six bytes of a PES packet.
class pes_writer : field_writer {
public:
    explicit pes_writer(std::uint8_t* pes) : field_writer(pes) {}

    void set_start_code();
    void set_stream_id(std::uint8_t id) { put8(3, id); }
    void set_packet_length(std::uint16_t length) { put16(4, length); }
};

/// Writes the optional PES header, which starts at byte 6 of the PES packet.
class pes_optional_writer : field_writer {
public:
    explicit pes_optional_writer(std::uint8_t* header) : field_writer(header) {}

    void set_marker() { put8(0, 0x80, 0xC0); }
    void set_data_alignment() { put8(0, 0x04, 0x04); }
    void set_pts_dts_flags(pts_dts_flags flags) { put8(1, static_cast<unsigned>(flags) << 6, 0xC0); }
    void set_header_data_length(std::uint8_t length) { put8(2, length); }
    /// A time stamp is written only when the flags announce it, so the flags are set first.
    void set_pts(std::uint64_t pts);
    void set_dts(std::uint64_t dts);

private:
    pts_dts_flags flags() const { return static_cast<pts_dts_flags>(get8(1) >> 6); }
    void put_timestamp(std::size_t offset, unsigned prefix, std::uint64_t time);
};

}  // namespace vemo
