/// The pieces of the video usability information that H.264 and HEVC have in common.
#pragma once

#include "ts/codec/rbsp_reader.h"

namespace vemo {

struct sample_aspect_ratio {
    std::int32_t width = 0;  ///< 0 when the stream does not tell.
    std::int32_t height = 0;
};

/// Reads the aspect ratio, and passes the overscan, signal type and chroma location that follow it.
sample_aspect_ratio read_vui_picture_format(rbsp_reader& bits);

/// The time of one frame in units of 100 ns, or the default when the values give no rate.
float frame_duration_of(std::uint64_t units_per_frame, std::uint32_t time_scale);

}  // namespace vemo
