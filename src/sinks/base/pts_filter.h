#pragma once

#include "core/common/protocol/record.h"

#include <optional>
#include <string>

namespace vemo {

/// Holds a stream back until its first key frame.
struct pts_start_filter {
    std::string text{};        ///< For the listener.
    std::uint32_t value = 0;   ///< For the listener. 0 leaves the filter off.
    bool ask_listener = true;  ///< Whether the listener hears of the key frame.

    // The source whose packets the sink takes from the key frame on.
    std::uint64_t source_ssrc = 0;
    byte_list source_key{};
};

/// The time stamps in a payload of whole transport-stream packets, up to its first key frame.
struct pts_scan {
    std::optional<std::uint64_t> pts{};  ///< The last one.
    bool video = false;                  ///< Whether that one belongs to a picture.
    bool key_frame = false;              ///< Whether that picture comes with a sequence parameter set.
    std::size_t offset = 0;              ///< Of the packet that carries it.

    static pts_scan of(byte_view payload);
};

/// The settings and the progress of a sink's start and end filters. Guarded by the sink mutex.
struct pts_filter {
    std::optional<pts_start_filter> start{};
    std::optional<std::uint64_t> end_pts{};
    bool end_reached = false;
    std::optional<std::int64_t> started_ms{};  ///< When the start filter let the stream go.

    bool is_active() const { return start || end_pts || end_reached; }

    /// For five seconds after the start FEC yields to the burst of the key frame: its limiter weight falls
    /// from 100 to 10. No result at any other time.
    std::optional<int> fec_weight();
};

}  // namespace vemo
