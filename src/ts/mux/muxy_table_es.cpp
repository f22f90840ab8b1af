#include "ts/mux/muxy_table_es.h"

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

constexpr std::int64_t send_time_gap = 400 * ticks_per_ms;

}  // namespace

void muxy_table_es::start(std::int64_t mux_time, std::uint64_t packet_interval, const std::string& id)
{
    m_id = id;
    m_packet_interval = packet_interval;
    set_curr_mux_time(mux_time - send_time_gap - 1);
}

bool muxy_table_es::probe_buffer(std::int64_t mux_time)
{
    const std::int64_t late = time_difference(mux_time, m_next_send_time);
    if (late >= 0)
        VEMO_LOG(debug, muxer) << "muxy_" << m_name << "_es::probe_buffer , detected " << m_name
                               << " to send. id=" << m_id;
    else if (late < -ticks_per_second)
        VEMO_LOG(warning, muxer)
            << "muxy_" << m_name
            << "_es::probe_buffer -  muxtime is back in time for more than 1 second. mux_time=" << mux_time
            << " next_send_time=" << m_next_send_time << " id=" << m_id;
    else
        return false;
    m_packet_counter = 0;
    return true;
}

bool muxy_table_es::probe_packet_count()
{
    if (m_packet_interval == 0 || m_packet_counter < m_packet_interval) return false;
    VEMO_LOG(debug, muxer) << "muxy_" << m_name << "_es::probe_buffer - time to push " << m_name
                           << " according to packet counter=" << m_packet_counter << " id=" << m_id;
    m_packet_counter = 0;
    return true;
}

void muxy_table_es::set_curr_mux_time(std::int64_t mux_time)
{
    m_packet_counter = 0;
    m_next_send_time = wrap_time(mux_time + send_time_gap);
    VEMO_LOG(debug, muxer) << "muxy_" << m_name << "_es::set_curr_mux_time " << (m_name == "pmt" ? " " : "")
                           << ", mux_time:" << mux_time << " m_next_send_time:" << m_next_send_time
                           << " m_send_time_gap:" << send_time_gap << " id=" << m_id;
}

const ts_packet& muxy_table_es::stamp(ts_packet& packet)
{
    ts_set_continuity_counter(packet.data(), m_continuity_counter++);
    return packet;
}

}  // namespace vemo
