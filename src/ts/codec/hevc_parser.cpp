/*
 * Reads HEVC slice headers and sequence parameter sets straight from Annex B bytes. frame_type
 * walks the start codes to the first slice segment of a picture, has slice_type decode it and,
 * when user data are wanted, walks the data again to hand the SEI units to parse_sei. parse_sps
 * passes one rbsp_reader through the helpers in syntax order, so each helper must consume exactly
 * the bits of its part, or the fields behind it are read from the wrong place. A failed read is
 * noticed by ok(), at the end and in loops whose count comes from the stream.
 */
#include "ts/codec/hevc_parser.h"

#include "ts/codec/vui.h"

#include <array>

namespace vemo {
namespace {

constexpr std::size_t nal_header_size = 2;

enum nal_unit_type {
    first_irap = 16,
    last_slice = 21,
    sequence_parameter_set = 33,
    prefix_sei = 39,
    suffix_sei = 40
};

// The type is the six bits below the top bit of the first header byte: 0x42 gives 33, a sequence
// parameter set.
int type_of(std::uint8_t nal_header)
{
    return nal_header >> 1 & 0x3F;
}

void parse_profile_tier_level(rbsp_reader& bits, std::uint32_t sub_layers, sps_info& sps)
{
    bits.skip_bits(3);  // general_profile_space, general_tier_flag
    sps.profile_idc = static_cast<std::int32_t>(bits.read_bits(5));
    bits.skip_bits(32);  // general_profile_compatibility_flag
    sps.constraint_flags = static_cast<std::int32_t>(bits.read_bits(8));
    bits.skip_bits(40);  // the other constraint flags
    sps.level_idc = static_cast<std::int32_t>(bits.read_bits(8));
    if (sub_layers == 0) return;

    constexpr std::size_t profile_bits = 88;
    constexpr std::size_t level_bits = 8;
    std::size_t described_bits = 0;
    for (std::uint32_t layer = 0; layer < sub_layers; ++layer) {
        if (bits.read_flag()) described_bits += profile_bits;
        if (bits.read_flag()) described_bits += level_bits;
    }
    // Padding fills the flag pairs up to eight, and the described fields follow. One sub-layer
    // with both flags set gives 2 * 7 + 88 + 8 = 110 bits. The caller reads `sub_layers` from
    // three bits, so the subtraction cannot wrap.
    bits.skip_bits(2 * (8 - sub_layers) + described_bits);
}

void parse_picture_size(rbsp_reader& bits, sps_info& sps)
{
    const std::uint32_t chroma_format_idc = bits.exp_golomb_code();
    if (chroma_format_idc == 3) bits.skip_bits(1);  // separate_colour_plane_flag
    std::uint32_t width = bits.exp_golomb_code();
    std::uint32_t height = bits.exp_golomb_code();
    if (bits.read_flag()) {
        // The conformance window counts chroma samples.
        const std::uint32_t unit_x = chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
        const std::uint32_t unit_y = chroma_format_idc == 1 ? 2 : 1;
        // A coded size of 1920x1088 in 4:2:0 with window offsets 0, 0, 0 and 4 becomes 1920x1080.
        width -= unit_x * (bits.exp_golomb_code() + bits.exp_golomb_code());
        height -= unit_y * (bits.exp_golomb_code() + bits.exp_golomb_code());
    }
    sps.width = static_cast<std::int32_t>(width);
    sps.height = static_cast<std::int32_t>(height);
}

// A list whose flag is 0 is a single code that refers to other values; otherwise its coefficients
// follow, one code each.
void skip_scaling_list_data(rbsp_reader& bits)
{
    struct list_group {
        int lists;
        /// The two largest sizes have a DC coefficient in front of their 64.
        unsigned coefficients;
    };
    for (const list_group group : {list_group{6, 16}, {6, 64}, {6, 65}, {2, 65}})
        for (int list = 0; list < group.lists; ++list)
            bits.skip_exp_golomb_codes(bits.read_flag() ? group.coefficients : 1);
}

void skip_coding_tools(rbsp_reader& bits)
{
    bits.skip_exp_golomb_codes(6);  // coding and transform block sizes, transform hierarchy depths
    // The second flag is in the stream only when the first is 1, so the short circuit is part of
    // the syntax.
    if (bits.read_flag() && bits.read_flag()) skip_scaling_list_data(bits);  // enabled, and present
    bits.skip_bits(2);              // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (!bits.read_flag()) return;  // pcm_enabled_flag
    bits.skip_bits(8);              // PCM bit depths
    bits.skip_exp_golomb_codes(2);  // PCM block sizes
    bits.skip_bits(1);              // pcm_loop_filter_disabled_flag
}

/// Both forms of a short-term reference picture set return its number of pictures.
std::uint64_t skip_listed_set(rbsp_reader& bits)
{
    // The sum is taken in 64 bits, because two 32-bit codes could wrap. A damaged count cannot
    // hold up the loop: it stops once the data are spent.
    const std::uint64_t pictures = std::uint64_t{bits.exp_golomb_code()} + bits.exp_golomb_code();
    for (std::uint64_t i = 0; i < pictures && bits.ok(); ++i) {
        bits.skip_exp_golomb_codes(1);  // delta_poc_minus1
        bits.skip_bits(1);              // used_by_curr_pic_flag
    }
    return pictures;
}

// The set is coded as changes to the one before it, with one entry more than that set has
// pictures, hence the `<=`. After a set of 3, the flags 1, 01, 00, 1 are four entries and give 3
// pictures.
std::uint64_t skip_predicted_set(rbsp_reader& bits, std::uint64_t previous_pictures)
{
    bits.skip_bits(1);              // delta_rps_sign
    bits.skip_exp_golomb_codes(1);  // abs_delta_rps_minus1
    std::uint64_t pictures = 0;
    for (std::uint64_t i = 0; i <= previous_pictures && bits.ok(); ++i)
        if (bits.read_flag() || bits.read_flag()) ++pictures;  // used_by_curr_pic_flag, use_delta_flag
    return pictures;
}

void skip_reference_picture_sets(rbsp_reader& bits, std::size_t poc_lsb_bits)
{
    const std::uint32_t short_term_sets = bits.exp_golomb_code();
    std::uint64_t pictures = 0;
    // The first set has nothing to be predicted from and so carries no prediction flag. `pictures`
    // must be carried from set to set, as it fixes the length of a predicted one.
    for (std::uint32_t set = 0; set < short_term_sets && bits.ok(); ++set)
        pictures = set > 0 && bits.read_flag() ? skip_predicted_set(bits, pictures) : skip_listed_set(bits);

    const std::uint32_t long_term_pictures = bits.read_flag() ? bits.exp_golomb_code() : 0;
    // Each entry is a picture order count of `poc_lsb_bits` bits and one flag.
    for (std::uint32_t i = 0; i < long_term_pictures && bits.ok(); ++i) bits.skip_bits(poc_lsb_bits + 1);
}

// Stops at the timing fields, with the rest of the VUI unread, so this has to be the last part
// that parse_sps reads. Without timing, frame_duration keeps its default.
void parse_vui(rbsp_reader& bits, sps_info& sps)
{
    read_vui_picture_format(bits);
    bits.skip_bits(3);  // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (bits.read_flag()) bits.skip_exp_golomb_codes(4);  // default display window
    if (!bits.read_flag()) return;                        // vui_timing_info_present_flag

    // Unlike in H.264, a tick is a whole picture.
    const std::uint32_t num_units_in_tick = bits.read_bits(32);
    // The tick is read in a statement of its own because the arguments of a call have no fixed
    // order of evaluation.
    sps.frame_duration = frame_duration_of(num_units_in_tick, bits.read_bits(32));
}

}  // namespace

picture_type hevc_parser::frame_type(user_data_mode user_data)
{
    picture_type type = picture_type::unknown;
    for (auto header = find_unit(0); header; header = find_unit(*header)) {
        if (!starts_picture(*header)) continue;
        type = slice_type(*header);
        // A picture whose type cannot be read ends the call, even when user data are wanted, and
        // no SEI message is then parsed.
        if (type == picture_type::unknown || user_data == user_data_mode::ignore) return type;
    }
    if (type == picture_type::unknown) return type;

    for (auto header = find_unit(0); header; header = find_unit(*header))
        if (const int unit = type_of(m_data[*header]); unit == prefix_sei || unit == suffix_sei)
            parse_sei(*header + nal_header_size, user_data);
    return type;
}

// Later slice segments of the same picture have the flag clear and are passed over. find_unit
// vouches only for the first header byte, so the size is tested before the flag's byte is read.
bool hevc_parser::starts_picture(std::size_t header) const
{
    constexpr std::uint8_t first_slice_segment_in_pic_flag = 0x80;
    return type_of(m_data[header]) <= last_slice && header + nal_header_size < m_data.size() &&
           (m_data[header + nal_header_size] & first_slice_segment_in_pic_flag) != 0;
}

// Expects a unit that starts_picture has accepted: a first segment has no address in front of its
// type. In an IRAP unit the byte 0xAC splits into 1, 0, 1, 011, which is type 2, a key picture.
picture_type hevc_parser::slice_type(std::size_t header) const
{
    const bool irap = type_of(m_data[header]) >= first_irap;
    rbsp_reader bits(m_data, header + nal_header_size, "frame_type");
    bits.skip_bits(irap ? 2 : 1);   // first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag
    bits.skip_exp_golomb_codes(1);  // slice_pic_parameter_set_id
    // With a count that differs from the stream's picture parameter set, the type would be read
    // from the wrong bit.
    bits.skip_bits(m_extra_slice_header_bits);
    const std::uint32_t type = bits.exp_golomb_code();

    const std::array types{picture_type::b, picture_type::p, irap ? picture_type::key : picture_type::i};
    // ok() has to be asked, since a failed read gives 0, which would pass for a B picture.
    return bits.ok() && type < types.size() ? types[type] : picture_type::unknown;
}

// Gives nothing if no start code lies at `offset`, if the unit is of another type, or if the data
// end before the last field read here.
std::optional<sps_info> hevc_parser::parse_sps(std::size_t offset) const
{
    const auto header = unit_at(offset);
    if (!header || type_of(m_data[*header]) != sequence_parameter_set) return std::nullopt;

    rbsp_reader bits(m_data, *header + nal_header_size, "parse_sps");
    sps_info sps;
    bits.skip_bits(4);                                   // sps_video_parameter_set_id
    const std::uint32_t sub_layers = bits.read_bits(3);  // besides the base layer
    bits.skip_bits(1);                                   // sps_temporal_id_nesting_flag
    parse_profile_tier_level(bits, sub_layers, sps);
    bits.skip_exp_golomb_codes(1);  // sps_seq_parameter_set_id
    parse_picture_size(bits, sps);
    bits.skip_exp_golomb_codes(2);  // bit depths
    // The stream holds the length less 4; it is needed later to step over the long-term pictures.
    const std::size_t poc_lsb_bits = std::size_t{bits.exp_golomb_code()} + 4;
    // Three codes for each layer, or for one alone when the flag is 0: two sub-layers besides the
    // base with the flag set make 9 codes.
    bits.skip_exp_golomb_codes(3 * (bits.read_flag() ? sub_layers + 1 : 1));  // buffering and reordering
    skip_coding_tools(bits);
    skip_reference_picture_sets(bits, poc_lsb_bits);
    bits.skip_bits(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (bits.read_flag()) parse_vui(bits, sps);
    return bits.ok() ? std::optional(sps) : std::nullopt;
}

}  // namespace vemo
