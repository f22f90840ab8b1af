/// The time of the packet that the muxer writes next: a start time, and a count of packet slots at the target
/// bitrate. The time is computed anew for every slot, so rounding never adds up. A plain value.
#pragma once

#include "ts/mux/mux_time.h"

namespace vemo {

class mux_clock {
public:
    void set_bitrate(std::uint32_t bitrate) { m_packet_time = double{packet_ticks_at_one_bps} / bitrate; }

    void start(std::int64_t time)
    {
        m_pcr_0 = wrap_time(time);
        m_packets = 0;
    }

    void advance() { ++m_packets; }

    std::int64_t start_time() const { return m_pcr_0; }
    std::int64_t packets() const { return m_packets; }
    std::int64_t now() const { return wrap_time(static_cast<std::int64_t>(exact_time())); }
    std::int64_t next_slot() const
    {
        return wrap_time(static_cast<std::int64_t>(exact_time() + m_packet_time));
    }
    /// now() in 27 MHz units. It is not wrapped.
    std::int64_t pcr() const
    {
        return static_cast<std::int64_t>(exact_time() * pcr_ticks_per_90khz_tick + 0.5);
    }

private:
    double exact_time() const
    {
        return static_cast<double>(m_packets) * m_packet_time + static_cast<double>(m_pcr_0);
    }

    std::int64_t m_pcr_0 = 0;
    std::int64_t m_packets = 0;
    double m_packet_time = 0;
};

}  // namespace vemo
