/*
 * Hands out a loaded frame packet by packet from a buffer that is used again for the next one.
 * begin_frame sets the length and rewinds the position, get_packet moves it on, and drop_frame
 * ends a frame by starting an empty one. The continuity counter runs on across frames.
 */
#include "ts/mux/muxy_es.h"

#include <cstring>

namespace vemo {

const char* probe_result_text(probe_result result)
{
    switch (result) {
    case probe_result::none: return "None";
    case probe_result::found: return "Found";
    case probe_result::reset: return "Reset";
    case probe_result::wait: return "Wait";
    }
    return "";
}

void muxy_es::set_id(const std::string& id)
{
    m_id = id;
    m_queue->set_id(id);
}

void muxy_es::set_timing(bool low_latency, std::int64_t delay_limit)
{
    m_low_latency = low_latency;
    m_delay_limit = delay_limit;
}

bool muxy_es::take_discontinuity(const media_sample& sample)
{
    // At a constant bitrate a jump resets the muxer instead.
    if (!m_low_latency) return m_discontinuity_pending;

    const bool marked = sample.generation() > m_highest_generation;
    if (marked) m_highest_generation = sample.generation();
    const optional_time time = sample.decoding_time();
    // m_frame_time still belongs to the previous frame here, so this has to run before begin_frame
    // replaces it.
    const bool jumped = time && m_frame_time && time_difference(*time, *m_frame_time) > max_time_distance;
    return m_discontinuity_pending || marked || jumped;
}

bool muxy_es::get_packet(ts_packet& packet)
{
    // The caller makes sure that a frame is pending.
    std::memcpy(packet.data(), m_buffer.get() + m_position, ts_packet_size);
    m_position += ts_packet_size;
    // Only packets with payload count: after 15 comes 0, and a packet without payload repeats the
    // last value.
    if (ts_has_payload(packet.data())) m_continuity_counter = (m_continuity_counter + 1) % 16;
    ts_set_continuity_counter(packet.data(), m_continuity_counter);
    return !pending();
}

void muxy_es::drop_frame()
{
    begin_frame(0, std::nullopt);
    // Set after begin_frame, which clears it.
    m_discontinuity_pending = true;
}

void muxy_es::allocate_buffer(std::size_t capacity)
{
    m_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    m_capacity = capacity;
    m_length = m_position = 0;
}

void muxy_es::begin_frame(std::size_t length, optional_time time)
{
    m_length = length;
    m_position = 0;
    m_frame_time = time;
    m_discontinuity_pending = false;
}

}  // namespace vemo
