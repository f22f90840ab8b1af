/*
 * Keeps one send time for the frame in the buffer and compares it with the mux time at each probe.
 * calc_time_for_curr_frame sets that time, probe_buffer judges it, and get_packet moves a paced
 * frame on by one packet gap before the base class copies the packet out. init has to come first,
 * since it allocates the buffer and derives the gap.
 */
#include "ts/mux/muxy_audio_es.h"

#include "core/common/runtime/logger.h"

#include <cstdlib>

namespace vemo {
namespace {

// muxy::ts_encaps_frame stops once another whole packet would not fit, so a longer frame is cut at
// 800 packets.
constexpr std::size_t buffer_size = 800 * ts_packet_size;
/// A paced frame starts this many of its packet times before its PTS.
constexpr std::int64_t lead_packets = 10;

}  // namespace

void muxy_audio_es::init(muxy_source_info info)
{
    m_info = std::move(info);
    allocate_buffer(buffer_size);
    // Without a bitrate the gap is 0, which avoids a division by zero and makes all packets of a
    // frame due from its PTS.
    m_packet_time_gap = m_info.max_bitrate > 0 ? packet_ticks_at_one_bps / m_info.max_bitrate : 0;
    // set_timing writes the same flag, so the later of the two calls decides the timing.
    m_low_latency = m_info.kind() != es_kind::audio;
}

void muxy_audio_es::calc_time_for_curr_frame(std::size_t length, optional_time pts)
{
    begin_frame(length, pts);
    m_next_send_time = pts;
    // With a gap of 1000 ticks and a PTS of 90000 the first packet gets 80000, the second 81000
    // and the eleventh 90000.
    if (pts && !m_low_latency) m_next_send_time = wrap_time(*pts - lead_packets * m_packet_time_gap);
    VEMO_LOG(debug, muxer) << "muxy_audio_es::calc_time_for_curr_frame m_next_send_time: "
                           << shown(m_next_send_time) << " dts: " << shown(pts)
                           << " m_packet_time_gap: " << m_packet_time_gap << " id = " << m_id
                           << " pid: " << pid();
}

// The answer is also stored, because muxy::must_pause looks for a waiting source without probing
// again.
probe_result muxy_audio_es::probe_buffer(std::int64_t mux_time)
{
    if (!pending())
        m_last_probe_result = probe_result::none;
    else if (!m_next_send_time)
        m_last_probe_result = probe_result::found;
    else
        m_last_probe_result = m_low_latency ? probe_low_latency(mux_time) : probe_paced(mux_time);
    return m_last_probe_result;
}

probe_result muxy_audio_es::probe_low_latency(std::int64_t mux_time) const
{
    const std::int64_t ahead = time_difference(*m_next_send_time, mux_time);
    // With the default limit of two seconds, a frame up to three seconds ahead waits. One further
    // ahead is let go, or it would block until the clock caught up.
    const bool too_far_ahead = ahead > m_delay_limit + ticks_per_second;
    if (too_far_ahead)
        VEMO_LOG(warning, muxer)
            << "muxy_audio_es::probe_buffer - releasing audio due to very high pts_pcr_diff=" << ahead
            << " m_next_send_time=" << *m_next_send_time << " mux_time=" << mux_time
            << " - muxer went back in time id=" << m_id << " PID=" << pid();

    const probe_result result = ahead <= 0 || too_far_ahead ? probe_result::found : probe_result::wait;
    VEMO_LOG(debug, muxer) << "muxy_audio_es::probe_buffer - low latency - id=" << m_id << " PID=" << pid()
                           << " mux_time= " << mux_time << " m_next_send_time: " << *m_next_send_time
                           << " pts_pcr_diff: " << ahead << " probe result=" << probe_result_text(result);
    return result;
}

probe_result muxy_audio_es::probe_paced(std::int64_t mux_time) const
{
    const std::int64_t late = time_difference(mux_time, *m_next_send_time);
    VEMO_LOG(debug, muxer) << "muxy_audio_es::probe_buffer id=" << m_id << " mux_time: " << mux_time
                           << " m_next_send_time: " << *m_next_send_time << " diff: " << late;
    // A packet whose time equals the mux time is not due yet; it takes at least one tick more.
    if (!out_of_reach(mux_time)) return late > 0 ? probe_result::found : probe_result::none;

    VEMO_LOG(warning, muxer) << "muxy_audio_es::probe_buffer detected unormal difference: RESET, id=" << m_id
                             << " m_next_send_time: " << *m_next_send_time << " mux_time: " << mux_time
                             << " diff: " << late << " pid: " << pid();
    return probe_result::reset;
}

bool muxy_audio_es::out_of_reach(std::int64_t mux_time) const
{
    // The pending and time checks come first because this can be called without a probe, when
    // there may be no send time to read.
    return pending() && !m_low_latency && m_next_send_time &&
           std::abs(time_difference(mux_time, *m_next_send_time)) > max_time_distance;
}

bool muxy_audio_es::get_packet(ts_packet& packet)
{
    if (m_next_send_time && !m_low_latency)
        m_next_send_time = wrap_time(*m_next_send_time + m_packet_time_gap);
    VEMO_LOG(debug, muxer) << "muxy_audio_es::get_packet m_next_send_time: " << shown(m_next_send_time)
                           << " m_packet_time_gap: " << m_packet_time_gap << " id = " << m_id
                           << " pid: " << pid();
    return muxy_es::get_packet(packet);
}

void muxy_audio_es::drop_frame()
{
    muxy_es::drop_frame();
    m_next_send_time.reset();
    // A leftover wait would keep muxy::must_pause true although no frame is left.
    m_last_probe_result = probe_result::none;
}

}  // namespace vemo
