/// Finds the picture type of an HEVC access unit in Annex B form, and reads its sequence parameter set.
/// See ts_tools for ownership and threads.
#pragma once

#include "ts/codec/sps_info.h"
#include "ts/codec/ts_tools.h"

namespace vemo {

class hevc_parser final : public ts_tools {
public:
    using ts_tools::ts_tools;

    /// The first picture decides, unless user data are wanted: then all the data are read and the last one
    /// does. The messages add to those of earlier calls.
    picture_type frame_type(user_data_mode user_data = user_data_mode::ignore) override;

    /// Reads the sequence parameter set (ITU-T H.265 7.3.2.2) whose start code is at `offset`.
    std::optional<sps_info> parse_sps(std::size_t offset = 0) const;

    /// num_extra_slice_header_bits of the stream's picture parameter set.
    void set_extra_slice_header_bits(std::uint8_t count) { m_extra_slice_header_bits = count; }

private:
    bool starts_picture(std::size_t header) const;
    picture_type slice_type(std::size_t header) const;

    std::uint8_t m_extra_slice_header_bits = 0;
};

}  // namespace vemo
