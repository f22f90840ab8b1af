/// An audio or private source. At a constant bitrate the packets of an audio frame are spread at the source's
/// bitrate, from shortly before its PTS. With low-latency timing, which private sources always have, they are
/// all due at the PTS. A frame without a PTS is due at once.
///
/// Owned by the muxer and used on its thread.
#pragma once

#include "ts/mux/muxy_es.h"

namespace vemo {

class muxy_audio_es final : public muxy_es {
public:
    using muxy_es::muxy_es;

    void init(muxy_source_info info);
    /// Starts the frame whose `length` bytes of packets are in the buffer.
    void calc_time_for_curr_frame(std::size_t length, optional_time pts);

    probe_result probe_buffer(std::int64_t mux_time) override;
    probe_result last_probe_result() const { return m_last_probe_result; }
    bool get_packet(ts_packet& packet) override;
    void drop_frame() override;
    /// Whether the pending frame would reset the muxer.
    bool out_of_reach(std::int64_t mux_time) const;

private:
    probe_result probe_low_latency(std::int64_t mux_time) const;
    probe_result probe_paced(std::int64_t mux_time) const;

    optional_time m_next_send_time;
    std::int64_t m_packet_time_gap = 0;
    probe_result m_last_probe_result = probe_result::none;
};

}  // namespace vemo
