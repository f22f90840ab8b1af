/// What a sequence parameter set says about a video stream. A plain value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemo {

/// The HEVC parser fills only the first group of members.
struct sps_info {
    /// 25 frames per second, for a stream that does not tell.
    static constexpr float default_frame_duration = 400'000;

    std::int32_t width = 0;  ///< After cropping.
    std::int32_t height = 0;
    std::int32_t profile_idc = 0;
    std::int32_t level_idc = 0;
    std::int32_t constraint_flags = 0;
    float frame_duration = default_frame_duration;  ///< In units of 100 ns.

    std::int32_t chroma_format_idc = 1;
    std::int32_t bit_depth_luma = 8;
    std::int32_t bit_depth_chroma = 8;
    bool frame_mbs_only_flag = false;

    bool vui_parameters_present_flag = false;
    std::int32_t sar_width = 0;
    std::int32_t sar_height = 0;
    bool timing_info_present_flag = false;
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool pic_struct_present_flag = false;

    bool hrd_present = false;
    std::int64_t bit_rate = 0;                   ///< bit/s
    std::int64_t cpb_size = 0;                   ///< bits
    std::uint8_t cpb_removal_delay_length = 24;  ///< The three lengths are in bits.
    std::uint8_t dpb_output_delay_length = 24;
    std::uint8_t time_offset_length = 24;

    /// Where two of the flags lie in the parser's data, for a caller that wants to patch them.
    std::size_t vui_byte = 0;
    int vui_bit = 0;
    std::size_t pic_struct_byte = 0;
    std::uint8_t pic_struct_mask = 0;
};

}  // namespace vemo
