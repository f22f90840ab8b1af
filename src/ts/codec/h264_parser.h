/// Finds the picture type of an H.264 access unit in Annex B form, and reads its sequence parameter set.
/// See ts_tools for ownership and threads.
#pragma once

#include "ts/codec/sps_info.h"
#include "ts/codec/ts_tools.h"

namespace vemo {

class h264_parser final : public ts_tools {
public:
    using ts_tools::ts_tools;

    /// The first slice decides. Only the SEI messages in front of it are seen, and they replace earlier ones.
    picture_type frame_type(user_data_mode user_data = user_data_mode::ignore) override;

    /// Reads the sequence parameter set whose start code is at `offset`.
    std::optional<sps_info> parse_sps(std::size_t offset = 0) const;

private:
    picture_type slice_type(std::size_t header, bool idr) const;
};

}  // namespace vemo
