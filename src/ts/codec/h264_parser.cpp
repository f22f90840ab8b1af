/*
 * Finds the type of a frame and reads the video format from a sequence parameter set in H.264
 * data. `frame_type` walks the NAL units up to the first slice and hands any SEI on the way to
 * `parse_sei`. `parse_sps` passes one bit reader through the helpers in stream order. Most fields
 * have no fixed place, so each helper must consume exactly its own bits, even for values that
 * nobody needs, or all that follows is misread. Whether the data was long enough and well formed
 * is asked of the reader at the end.
 */
#include "ts/codec/h264_parser.h"

#include "ts/codec/vui.h"

#include <algorithm>

namespace vemo {
namespace {

enum nal_unit_type { slice = 1, slice_partition_a = 2, idr_slice = 5, sei = 6, sequence_parameter_set = 7 };

// The type is in the low five bits, below the reference bits: 0x67 gives 7, and 0x65 gives 5.
int type_of(std::uint8_t nal_header)
{
    return nal_header & 0x1F;
}

// The list is read only to get past it, since its length depends on its content. A first delta of
// -8 makes the scale 8 - 8 = 0 and ends the list after a single code. The cast keeps the sum
// modulo 256.
void scaling_list(rbsp_reader& bits, int size)
{
    const char* outer = bits.name_operation("scaling_list");
    // A scale of 0 repeats the previous one to the end of the list.
    std::uint8_t scale = 8;
    for (int i = 0; i < size && scale != 0; ++i)
        scale = static_cast<std::uint8_t>(scale + static_cast<std::uint32_t>(bits.signed_exp_golomb_code()));
    bits.name_operation(outer);
}

// Only these profiles have the chroma and bit depth fields in the stream. Reading them for
// another, such as 66, would take the fields after them for chroma data.
bool has_chroma_format(std::int32_t profile_idc)
{
    constexpr std::int32_t profiles[] = {44, 83, 86, 100, 110, 118, 122, 244};
    return std::ranges::find(profiles, profile_idc) != std::end(profiles);
}

void parse_chroma_format(rbsp_reader& bits, sps_info& sps)
{
    sps.chroma_format_idc = static_cast<std::int32_t>(bits.exp_golomb_code());
    if (sps.chroma_format_idc == 3) bits.skip_bits(1);  // separate_colour_plane_flag
    sps.bit_depth_luma = static_cast<std::int32_t>(bits.exp_golomb_code() + 8);
    sps.bit_depth_chroma = static_cast<std::int32_t>(bits.exp_golomb_code() + 8);
    bits.skip_bits(1);              // qpprime_y_zero_transform_bypass_flag
    if (!bits.read_flag()) return;  // seq_scaling_matrix_present_flag
    // The first six lists are for 4x4 blocks and have 16 entries, the rest for 8x8 blocks with 64.
    // Only 4:4:4 has twelve lists instead of eight.
    for (int list = 0; list < (sps.chroma_format_idc == 3 ? 12 : 8); ++list)
        if (bits.read_flag()) scaling_list(bits, list < 6 ? 16 : 64);
}

void skip_picture_order(rbsp_reader& bits)
{
    const std::uint32_t pic_order_cnt_type = bits.exp_golomb_code();
    if (pic_order_cnt_type == 0) bits.skip_exp_golomb_codes(1);  // log2_max_pic_order_cnt_lsb_minus4
    if (pic_order_cnt_type != 1) return;
    bits.skip_bits(1);              // delta_pic_order_always_zero_flag
    bits.skip_exp_golomb_codes(2);  // offset_for_non_ref_pic, offset_for_top_to_bottom_field
    // The inner call runs first and reads the count; the outer one then skips that many codes.
    bits.skip_exp_golomb_codes(bits.exp_golomb_code());  // offset_for_ref_frame
}

// Sizes are coded in macroblocks of 16, less one. For 1920x1080 the codes 119 and 67 give
// 1920x1088, and a bottom crop of 4 units of 2 lines in 4:2:0 takes off the other 8. If the
// picture may be coded in fields, the height counts rows of one field: code 33 gives 544, doubled
// to 1088, and the crop unit doubles too.
void parse_picture_size(rbsp_reader& bits, sps_info& sps)
{
    std::uint32_t width = (bits.exp_golomb_code() + 1) * 16;
    std::uint32_t height = (bits.exp_golomb_code() + 1) * 16;
    sps.frame_mbs_only_flag = bits.read_flag();
    const std::uint32_t fields = sps.frame_mbs_only_flag ? 1 : 2;
    height *= fields;
    if (!sps.frame_mbs_only_flag) bits.skip_bits(1);  // mb_adaptive_frame_field_flag
    bits.skip_bits(1);                                // direct_8x8_inference_flag

    if (bits.read_flag()) {
        // For monochrome, 4:2:0, 4:2:2, 4:4:4 with or without separate planes, and formats that do not exist.
        constexpr std::uint32_t crop_unit_x[] = {1, 2, 2, 1, 0};
        constexpr std::uint32_t crop_unit_y[] = {1, 2, 1, 1, 0};
        // Keeps a damaged format inside the tables. Their last entry is 0, so nothing is cropped,
        // but the crop codes are still read.
        const auto format = std::min(static_cast<std::uint32_t>(sps.chroma_format_idc), 4u);
        width -= crop_unit_x[format] * (bits.exp_golomb_code() + bits.exp_golomb_code());
        height -= crop_unit_y[format] * fields * (bits.exp_golomb_code() + bits.exp_golomb_code());
    }
    sps.width = static_cast<std::int32_t>(width);
    sps.height = static_cast<std::int32_t>(height);
}

/// Called for the NAL parameters first, whose rate and size the VCL ones do not replace.
void parse_hrd_parameters(rbsp_reader& bits, sps_info& sps)
{
    constexpr std::uint32_t max_cpb_cnt_minus1 = 31;
    const char* outer = bits.name_operation("parse_hrd_parameters");

    const std::uint32_t cpb_cnt_minus1 = bits.exp_golomb_code();
    const std::uint32_t bit_rate_scale = bits.read_bits(4);
    const std::uint32_t cpb_size_scale = bits.read_bits(4);
    std::int64_t bit_rate = 0;
    std::int64_t cpb_size = 0;
    // A count above 31 is not valid and skips the loop, so damaged data cannot make it run for
    // long. The last entry wins.
    for (std::uint32_t i = 0; cpb_cnt_minus1 <= max_cpb_cnt_minus1 && i <= cpb_cnt_minus1; ++i) {
        // With a scale of 0, the code 15624 gives 15625 * 64 = 1,000,000 bits/s. The sum is made
        // in 64 bits, which also leaves room for the largest shift, 21.
        bit_rate = (std::int64_t{bits.exp_golomb_code()} + 1) << (6 + bit_rate_scale);
        cpb_size = (std::int64_t{bits.exp_golomb_code()} + 1) << (4 + cpb_size_scale);
        bits.skip_bits(1);  // cbr_flag
    }
    if (sps.bit_rate == 0) sps.bit_rate = bit_rate;
    if (sps.cpb_size == 0) sps.cpb_size = cpb_size;

    bits.skip_bits(5);  // initial_cpb_removal_delay_length_minus1
    // Unlike the rate and the size, these lengths are taken from whichever parameters come last.
    sps.cpb_removal_delay_length = static_cast<std::uint8_t>(bits.read_bits(5) + 1);
    sps.dpb_output_delay_length = static_cast<std::uint8_t>(bits.read_bits(5) + 1);
    sps.time_offset_length = static_cast<std::uint8_t>(bits.read_bits(5));
    sps.hrd_present = true;
    bits.name_operation(outer);
}

void parse_vui(rbsp_reader& bits, sps_info& sps)
{
    const sample_aspect_ratio ratio = read_vui_picture_format(bits);
    sps.sar_width = ratio.width;
    sps.sar_height = ratio.height;

    sps.timing_info_present_flag = bits.read_flag();
    if (sps.timing_info_present_flag) {
        // 1001 and 60000 stand for 2 * 1001 / 60000 s, or about 33.4 ms a frame.
        sps.num_units_in_tick = bits.read_bits(32);
        sps.time_scale = bits.read_bits(32);
        bits.skip_bits(1);  // fixed_frame_rate_flag
        // A tick is one field.
        sps.frame_duration = frame_duration_of(2 * std::uint64_t{sps.num_units_in_tick}, sps.time_scale);
    }

    if (bits.read_flag()) parse_hrd_parameters(bits, sps);  // NAL
    if (bits.read_flag()) parse_hrd_parameters(bits, sps);  // VCL
    // This flag comes once, after both sets, if at least one of them is there.
    if (sps.hrd_present) bits.skip_bits(1);                 // low_delay_hrd_flag

    // The place of the flag has to be noted before the flag is read, since reading moves on.
    sps.pic_struct_byte = bits.position();
    sps.pic_struct_mask = static_cast<std::uint8_t>(1 << bits.bit_position());
    sps.pic_struct_present_flag = bits.read_flag();
}

}  // namespace

picture_type h264_parser::frame_type(user_data_mode user_data)
{
    forget_user_data();
    std::size_t from = 0;
    while (const auto header = find_unit(from)) {
        const int type = type_of(m_data[*header]);
        if (type == slice || type == slice_partition_a || type == idr_slice)
            return slice_type(*header, type == idr_slice);
        // After an SEI the search goes on behind what `parse_sei` has used; other units are passed
        // by searching on from their header.
        from = type == sei ? *header + 1 + parse_sei(*header + 1, user_data) : *header;
    }
    return picture_type::unknown;
}

picture_type h264_parser::slice_type(std::size_t header, bool idr) const
{
    rbsp_reader bits(m_data, header + 1, "frame_type");
    bits.skip_exp_golomb_codes(1);  // first_mb_in_slice
    const std::uint32_t type = bits.exp_golomb_code();
    // Checked before the type is used, so a slice that is cut short gives `unknown`.
    if (!bits.ok()) return picture_type::unknown;

    // The values from 5 up add that all slices of the picture are of this type.
    if (type == 0 || type == 5) return picture_type::p;
    if (type == 1 || type == 6) return picture_type::b;
    if (type == 2 || type == 7) return idr ? picture_type::key : picture_type::i;
    return picture_type::unknown;
}

std::optional<sps_info> h264_parser::parse_sps(std::size_t offset) const
{
    const auto header = unit_at(offset);
    if (!header || type_of(m_data[*header]) != sequence_parameter_set) return std::nullopt;

    rbsp_reader bits(m_data, *header + 1, "parse_sps");
    sps_info sps;
    sps.profile_idc = static_cast<std::int32_t>(bits.read_bits(8));
    sps.constraint_flags = static_cast<std::int32_t>(bits.read_bits(8));
    sps.level_idc = static_cast<std::int32_t>(bits.read_bits(8));
    bits.skip_exp_golomb_codes(1);  // seq_parameter_set_id
    if (has_chroma_format(sps.profile_idc)) parse_chroma_format(bits, sps);
    bits.skip_exp_golomb_codes(1);  // log2_max_frame_num_minus4
    skip_picture_order(bits);
    bits.skip_exp_golomb_codes(1);  // max_num_ref_frames
    bits.skip_bits(1);              // gaps_in_frame_num_value_allowed_flag
    parse_picture_size(bits, sps);

    // Noted before the flag is read, so this is the place of the flag itself, whether or not a VUI
    // follows.
    sps.vui_byte = bits.position();
    sps.vui_bit = bits.bit_position();
    sps.vui_parameters_present_flag = bits.read_flag();
    if (sps.vui_parameters_present_flag) parse_vui(bits, sps);
    // A set that was cut short gives no result at all, rather than one that is partly filled.
    return bits.ok() ? std::optional(sps) : std::nullopt;
}

}  // namespace vemo
