#include "ts/mux/muxy_video_es.h"

#include "core/common/runtime/logger.h"

#include <algorithm>
#include <cstdlib>

namespace vemo {
namespace {

/// MaxCPB of ITU-T H.264 Table A-1, in units of the profile's factor.
std::int64_t max_cpb(int level)
{
    switch (level) {
    case 10: return 175;
    case 11: return 500;
    case 12: return 1000;
    case 13:
    case 20: return 2000;
    case 21:
    case 22: return 4000;
    case 30: return 10'000;
    case 31: return 14'000;
    case 32: return 20'000;
    case 40: return 25'000;
    case 41:
    case 42: return 62'500;
    case 50: return 135'000;
    case 51: return 240'000;
    }
    VEMO_LOG(warning, muxer) << "muxy_video_es::init , Detect Unkonwn Level: " << level;
    return max_cpb(31);
}

std::int64_t cpb_factor_bits(int profile)
{
    switch (profile) {
    case 66:
    case 77: return 1000;
    case 100: return 1250;
    case 110: return 3000;
    case 122:
    case 144: return 4000;
    }
    VEMO_LOG(warning, muxer) << "muxy_video_es::init , Detect Unkonwn Profile: " << profile;
    return cpb_factor_bits(100);
}

/// Room for a frame that takes 1.6 seconds' worth of the bitrate, in steps of 64 KiB.
std::size_t first_buffer_size(std::int32_t max_bitrate)
{
    constexpr std::size_t smallest = 262'144;
    constexpr std::size_t largest = 2'500'000;
    constexpr std::size_t step = 65'536;
    constexpr std::size_t bitrate_per_step = 327'680;

    if (max_bitrate < 1) return largest;
    if (max_bitrate < 1'000'000) return smallest;
    return std::min((static_cast<std::size_t>(max_bitrate) / bitrate_per_step + 1) * step, largest);
}

}  // namespace

void muxy_video_es::init(muxy_source_info info)
{
    m_info = std::move(info);
    allocate_buffer(first_buffer_size(m_info.max_bitrate));
    VEMO_LOG(debug, muxer) << "Init video ( index: " << m_info.index << " pid: " << pid()
                           << " level: " << m_info.level << " profile: " << m_info.profile
                           << " max_frame: " << buffer().size();
    const std::int64_t factor = cpb_factor_bits(m_info.profile);
    m_cpb_limit = static_cast<std::uint32_t>(max_cpb(m_info.level) * factor / ts_packet_bits);
}

void muxy_video_es::make_room(std::size_t frame_size)
{
    const std::size_t with_overhead = frame_size * 115 / 100;
    if (with_overhead < buffer().size()) return;
    allocate_buffer(2 * with_overhead);
    VEMO_LOG(warning, muxer)
        << "muxy::frame_handling - increasing internal video buffer size due to big video frame."
        << " increased size=" << buffer().size();
}

optional_time muxy_video_es::decoding_time_for(const media_sample& sample, bool derive)
{
    const optional_time pts = sample.pts();
    if (!pts || (sample.dts() && !derive)) return sample.dts();

    // A frame that is shown before its predecessor is a B-frame, and is shown as soon as it is decoded.
    if (m_reference_pts && time_difference(*pts, *m_reference_pts) <= 0) return pts;
    return std::exchange(m_reference_pts, pts).value_or(*pts);
}

void muxy_video_es::start_frame(std::size_t length, optional_time dts)
{
    begin_frame(length, dts);
    if (dts && !m_low_latency) m_model.push_back({.dts = *dts});
}

probe_result muxy_video_es::probe_buffer(std::int64_t mux_time)
{
    const probe_result at_once = pending() ? probe_result::found : probe_result::none;
    if (!m_low_latency) return pending() && m_frame_time ? probe_modelled(mux_time) : at_once;

    VEMO_LOG(debug, muxer) << "muxy_video_es::probe_buffer - low latency - id=" << m_id
                           << " mux_time: " << mux_time << " curr_dts: " << shown(m_frame_time)
                           << " m_valid_dts=" << std::boolalpha << pending()
                           << " diff: " << time_difference(shown(m_frame_time), mux_time)
                           << " probe result=" << probe_result_text(at_once);
    return at_once;
}

probe_result muxy_video_es::probe_modelled(std::int64_t mux_time)
{
    if (!m_model.empty() && time_difference(mux_time, m_model.front().dts) > 0) {
        m_model_packets -= m_model.front().packets;
        m_model.pop_front();
    }

    const std::int64_t ahead = time_difference(*m_frame_time, mux_time);
    if (out_of_reach(mux_time)) {
        VEMO_LOG(warning, muxer) << "muxy_video_es::probe_buffer detected "
                                 << (std::abs(ahead) > max_time_distance ? "unormal difference:"
                                                                         : "UNDERFLOW :")
                                 << " RESET, id=" << m_id << " m_current_dts: " << *m_frame_time;
        return probe_result::reset;
    }
    if (m_model_packets >= m_cpb_limit || ahead >= m_delay_limit) return probe_result::none;
    VEMO_LOG(debug, muxer) << "muxy_video_es::probe_buffer FOUND id=" << m_id
                           << " curr_dts: " << *m_frame_time;
    return probe_result::found;
}

bool muxy_video_es::out_of_reach(std::int64_t mux_time) const
{
    if (!pending() || m_low_latency || !m_frame_time) return false;
    const std::int64_t ahead = time_difference(*m_frame_time, mux_time);
    return ahead < 0 || ahead > max_time_distance;
}

bool muxy_video_es::get_packet(ts_packet& packet)
{
    if (!m_model.empty()) {
        ++m_model.back().packets;
        ++m_model_packets;
    }
    const bool last = muxy_es::get_packet(packet);
    if (last)
        VEMO_LOG(debug, muxer) << "muxy_video_es::get_packet -> reach to end of frame. DTS="
                               << shown(m_frame_time);
    return last;
}

void muxy_video_es::drop_frame()
{
    muxy_es::drop_frame();
    m_model.clear();
    m_model_packets = 0;
}

void muxy_video_es::forget_frames_after(std::int64_t time)
{
    std::erase_if(m_model, [&](const buffered_frame& frame) { return time_difference(frame.dts, time) > 0; });
    m_model_packets = 0;
    for (const buffered_frame& frame : m_model) m_model_packets += frame.packets;
}

}  // namespace vemo
