#include "sinks/base/pts_filter.h"

#include "core/common/runtime/clock.h"
#include "ts/toolkit/pes.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {

pts_scan pts_scan::of(byte_view payload)
{
    pts_scan scan;
    if (!is_ts_aligned(payload)) return scan;

    for (std::size_t offset = 0; offset < payload.size() && !scan.key_frame; offset += ts_packet_size) {
        const byte_view packet = payload.subspan(offset, ts_packet_size);
        const auto pes = ts_get_pes_timestamps(packet.data());
        if (!pes || !pes->pts) continue;

        const byte_view content = packet.subspan(pes->offset);
        scan = {.pts = pes->pts,
                .video = pes->is_video,
                .key_frame = pes->is_video && (ts_has_h264_sps(content) || ts_has_hevc_sps(content)),
                .offset = offset};
    }
    return scan;
}

std::optional<int> pts_filter::fec_weight()
{
    constexpr std::int64_t ramp_ms = 5000;
    constexpr int first_weight = 100;
    constexpr int last_weight = 10;

    if (!started_ms) return std::nullopt;
    const std::int64_t left_ms = *started_ms + ramp_ms - now_ms();
    if (left_ms > 0) return last_weight + static_cast<int>(left_ms * (first_weight - last_weight) / ramp_ms);
    started_ms.reset();
    return std::nullopt;
}

}  // namespace vemo
