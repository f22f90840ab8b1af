/*
 * Turns the PES header at the start of a transport packet into time stamps, searches raw bytes for
 * parameter sets, and writes the same header fields back. Reading checks the size before each
 * group of fields, so a cut-off header gives no result. The writers check no sizes and rely on the
 * flags already in the buffer to decide which time stamps are written.
 */
#include "ts/toolkit/pes.h"

#include "ts/toolkit/ts_packet.h"

#include <algorithm>

namespace vemo {
namespace {

constexpr std::size_t timestamps_offset = pes_start_size + pes_optional_header_size;
constexpr unsigned dts_prefix = 1;

bool has_optional_header(std::uint8_t stream_id)
{
    // Packets with these ids have no flag bytes after the first six, so no time stamps are looked
    // for.
    constexpr std::uint8_t plain_streams[] = {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF};
    return std::ranges::find(plain_streams, stream_id) == std::end(plain_streams);
}

std::uint64_t read_timestamp(byte_view field)
{
    // The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the shifts
    // drop. Bytes 21 00 05 BF 21 give 2 << 15 plus 24464, which is 90000, or one second.
    return std::uint64_t{field[0] >> 1 & 7u} << 30 | std::uint64_t{field[1]} << 22 |
           std::uint64_t{field[2]} >> 1 << 15 | std::uint64_t{field[3]} << 7 | std::uint64_t{field[4]} >> 1;
}

/// Offers the test the five bytes at every place where a start code and its NAL header may lie.
template <class Test>
bool any_start_position(byte_view data, Test test)
{
    constexpr std::size_t window = 5;
    constexpr std::size_t positions = 183;
    // Starts run from 0 to 182, and the second condition keeps the five-byte window inside shorter
    // data.
    for (std::size_t i = 0; i < positions && i + window <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && test(data.subspan(i, window))) return true;
    return false;
}

}  // namespace

std::optional<pes_timestamps> ts_get_pes_timestamps(const std::uint8_t* packet)
{
    if (!packet || ts_get_sync_byte(packet) != ts_sync_byte || ts_get_pid(packet) == ts_null_pid ||
        !ts_has_payload(packet) || !ts_get_pusi(packet))
        return std::nullopt;

    const byte_view pes = ts_get_payload(packet);
    if (pes.size() < pes_start_size) return std::nullopt;

    pes_timestamps result;
    // The payload runs to the packet's end, so 184 payload bytes put the PES at byte 4.
    result.offset = ts_packet_size - pes.size();
    result.is_video = (pes[3] & 0xF0) == pes_stream_id_video;
    if (!has_optional_header(pes[3])) return result;
    if (pes.size() < timestamps_offset) return std::nullopt;

    // A DTS flag without the PTS flag counts as no time stamps.
    const bool has_pts = (pes[6] & 0xC0) == 0x80 && (pes[7] & 0x80) != 0;
    if (!has_pts) return result;
    const bool has_dts = (pes[7] & 0x40) != 0;
    if (pes.size() < timestamps_offset + (has_dts ? 2 : 1) * pes_timestamp_size) return std::nullopt;

    result.pts = read_timestamp(pes.subspan(timestamps_offset));
    if (has_dts) result.dts = read_timestamp(pes.subspan(timestamps_offset + pes_timestamp_size));
    return result;
}

bool ts_has_h264_sps(byte_view data)
{
    constexpr int sps_type = 7;
    return any_start_position(
        data, [](byte_view at) { return at[2] == 0 && at[3] == 1 && (at[4] & 0x1F) == sps_type; });
}

bool ts_has_hevc_sps(byte_view data)
{
    return any_start_position(data, [](byte_view at) {
        constexpr int sps_type = 33;
        const auto is_sps = [](std::uint8_t header) { return (header >> 1 & 0x3F) == sps_type; };
        // The type sits in bits 1 to 6 of the header byte, so 0x42 gives 33. A three-byte start
        // code puts that byte at index 3, a four-byte one at index 4.
        return (at[2] == 1 && is_sps(at[3])) || (at[2] == 0 && at[3] == 1 && is_sps(at[4]));
    });
}

void pes_writer::set_start_code()
{
    put16(0, 0);
    put8(2, 1);
}

void pes_optional_writer::set_pts(std::uint64_t pts)
{
    // The prefix of a PTS repeats the flags.
    if (flags() == pts_dts_flags::pts || flags() == pts_dts_flags::pts_and_dts)
        put_timestamp(pes_optional_header_size, static_cast<unsigned>(flags()), pts);
}

void pes_optional_writer::set_dts(std::uint64_t dts)
{
    if (flags() == pts_dts_flags::pts_and_dts)
        put_timestamp(pes_optional_header_size + pes_timestamp_size, dts_prefix, dts);
}

void pes_optional_writer::put_timestamp(std::size_t offset, unsigned prefix, std::uint64_t time)
{
    put8(offset, prefix << 4 | static_cast<unsigned>(time >> 30 & 7) << 1 | 1);
    put16(offset + 1, static_cast<unsigned>(time >> 15 & 0x7FFF) << 1 | 1);
    put16(offset + 3, static_cast<unsigned>(time & 0x7FFF) << 1 | 1);
}

}  // namespace vemo
