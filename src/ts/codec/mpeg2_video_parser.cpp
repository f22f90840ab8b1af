#include "ts/codec/mpeg2_video_parser.h"

namespace vemo {
namespace {

constexpr std::uint8_t picture_start_code = 0x00;
constexpr std::uint8_t sequence_header_code = 0xB3;
/// The code's own byte and the longest picture header.
constexpr std::size_t min_picture_size = 6;

}  // namespace

picture_type mpeg2_video_parser::frame_type(user_data_mode)
{
    bool starts_sequence = false;
    auto code = find_unit(0);
    for (; code && m_data[*code] != picture_start_code; code = find_unit(*code))
        starts_sequence |= m_data[*code] == sequence_header_code;
    if (!code || *code + min_picture_size > m_data.size()) return picture_type::unknown;

    // picture_coding_type follows the ten bits of temporal_reference.
    switch (m_data[*code + 2] >> 3 & 7) {
    case 1: return starts_sequence ? picture_type::key : picture_type::i;
    case 2: return picture_type::p;
    case 3: return picture_type::b;
    default: return picture_type::unknown;
    }
}

}  // namespace vemo
