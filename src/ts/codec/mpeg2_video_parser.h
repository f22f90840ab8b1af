/// Finds the picture type of an MPEG-2 video frame. See ts_tools for ownership and threads.
#pragma once

#include "ts/codec/ts_tools.h"

namespace vemo {

class mpeg2_video_parser final : public ts_tools {
public:
    explicit mpeg2_video_parser(byte_view data) : ts_tools(data) {}

    /// The first picture decides. MPEG-2 has no SEI messages, so the argument has no effect.
    picture_type frame_type(user_data_mode user_data = user_data_mode::ignore) override;
};

}  // namespace vemo
