/*
 * Reads the start of the VUI in bitstream order, keeping the sample aspect ratio and skipping the
 * fields after it, and turns a pair of timing values into a frame duration.
 */
#include "ts/codec/vui.h"

#include "ts/codec/sps_info.h"

#include <iterator>

namespace vemo {
namespace {

sample_aspect_ratio read_aspect_ratio(rbsp_reader& bits)
{
    // ITU-T H.264 Table E-1.
    constexpr sample_aspect_ratio ratios[] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                              {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                              {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    constexpr std::uint32_t extended_sar = 255;

    const std::uint32_t idc = bits.read_bits(8);
    // An idc beyond the table, such as 17, falls back to entry 0, so it reads as 0:0, the same as
    // an unspecified ratio.
    if (idc != extended_sar) return ratios[idc < std::size(ratios) ? idc : 0];
    // Braces evaluate their elements from left to right, so the width is read before the height.
    return {static_cast<std::int32_t>(bits.read_bits(16)), static_cast<std::int32_t>(bits.read_bits(16))};
}

}  // namespace

sample_aspect_ratio read_vui_picture_format(rbsp_reader& bits)
{
    const sample_aspect_ratio ratio = bits.read_flag() ? read_aspect_ratio(bits) : sample_aspect_ratio{};
    if (bits.read_flag()) bits.skip_bits(1);  // overscan_appropriate_flag
    if (bits.read_flag()) {
        bits.skip_bits(4);                         // video_format, video_full_range_flag
        if (bits.read_flag()) bits.skip_bits(24);  // colour description
    }
    if (bits.read_flag()) bits.skip_exp_golomb_codes(2);  // chroma sample locations
    return ratio;
}

float frame_duration_of(std::uint64_t units_per_frame, std::uint32_t time_scale)
{
    if (units_per_frame == 0 || time_scale == 0) return sps_info::default_frame_duration;
    // For example, 1001 units at a time scale of 30000 give about 333667, or 33.4 ms.
    return static_cast<float>(1e7 * static_cast<double>(units_per_frame) / time_scale);
}

}  // namespace vemo
