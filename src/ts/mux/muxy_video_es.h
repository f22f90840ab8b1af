/// The video source. At a constant bitrate it models the receiver's buffer: a frame goes out no sooner than
/// the delay limit before its DTS, and only while the buffer that the H.264 level promises has room. With
/// low-latency timing a frame is due at once.
///
/// Owned by the muxer and used on its thread.
#pragma once

#include "ts/mux/muxy_es.h"

#include <deque>

namespace vemo {

class muxy_video_es final : public muxy_es {
public:
    muxy_video_es() : muxy_es(0) {}

    void init(muxy_source_info info);
    /// Makes sure that the buffer holds the packets of a frame of this size.
    void make_room(std::size_t frame_size);
    /// The frame's own DTS or, when it has none or `derive` is set, one made from the order of the PTS
    /// values.
    optional_time decoding_time_for(const media_sample& sample, bool derive);
    /// Starts the frame whose `length` bytes of packets are in the buffer.
    void start_frame(std::size_t length, optional_time dts);

    probe_result probe_buffer(std::int64_t mux_time) override;
    bool get_packet(ts_packet& packet) override;
    /// Empties the model too.
    void drop_frame() override;
    /// Whether the pending frame would reset the muxer.
    bool out_of_reach(std::int64_t mux_time) const;
    /// For a clock that starts anew at `time`: frames of the old time line would never leave the model.
    void forget_frames_after(std::int64_t time);

    std::uint32_t cpb_limit() const { return m_cpb_limit; }

private:
    struct buffered_frame {
        std::int64_t dts = 0;
        std::uint32_t packets = 0;
    };

    probe_result probe_modelled(std::int64_t mux_time);

    /// The frames that the receiver holds and has not decoded yet, and the sum of their packets.
    std::deque<buffered_frame> m_model;
    std::uint32_t m_model_packets = 0;
    std::uint32_t m_cpb_limit = 0;
    /// The latest PTS so far, which is the derived DTS of the next frame that is shown after it.
    optional_time m_reference_pts;
};

}  // namespace vemo
