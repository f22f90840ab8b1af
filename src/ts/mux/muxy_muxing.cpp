// The muxer's output: which packet goes next, and its PCR.

#include "core/common/runtime/logger.h"
#include "ts/mux/muxy.h"

#include <algorithm>
#include <cstring>

namespace vemo {
namespace {

constexpr muxy::read_result one_packet{.packets = 1};
constexpr muxy::read_result no_packet{};
constexpr muxy::read_result stopped{.stopped = true};

std::uint8_t* adaptation_field(ts_packet& packet)
{
    return packet.data() + ts_header_size;
}

bool has_pcr_slot(ts_packet& packet)
{
    const std::uint8_t* field = adaptation_field(packet);
    return (ts_get_adaptation_field_control(packet.data()) & ts_afc_adaptation) != 0 && field[0] > 0 &&
           (field[1] & ts_af_pcr) != 0;
}

}  // namespace

muxy::read_result muxy::read_data(std::uint8_t* buffer, std::size_t count, bool drain)
{
    set_output_buffer(buffer);
    // In low-latency mode nothing waits for a slot, but frames may wait for a video frame that is not coming.
    const bool let_out_waiting = drain && m_options.low_latency;

    read_result result;
    while (result.packets < count) {
        if (!m_muxy_init) {
            result.stopped = true;
            break;
        }
        // A closed gate means that a frame has yet to come, which does not stop the muxer.
        if (!frame_handling(drain)) break;
        const read_result step = m_options.low_latency ? muxing_low_latency(let_out_waiting) : muxing(drain);
        result.packets += step.packets;
        if (step.packets == 0 && step.stopped) {
            result.stopped = true;
            break;
        }
        // Only a frame moves the low-latency clock, so a step that found nothing would find nothing again.
        if ((m_options.low_latency && step.packets == 0) || (!let_out_waiting && must_pause())) break;
    }
    set_output_buffer(nullptr);

    if (result.stopped && is_full()) {
        VEMO_LOG(error, muxer)
            << "muxy::read_data - 1 or more queue is full, reset is required. dropping ALL video,"
            << " audio & private frames";
        drop_all_frames();
    }
    return result;
}

bool muxy::can_mux(bool drain) const
{
    // With both kinds of source, neither may go ahead of a frame of the other that has not come yet.
    const bool needs_both = !drain && m_video_init && m_audio.count > 0;
    return is_full() || (needs_both ? m_video.pending() && m_audio.loaded() : has_frame());
}

bool muxy::can_mux_now() const
{
    return is_full() || has_frame();
}

bool muxy::pcr_source_is_empty() const
{
    if (m_video_init && (m_pcr.stand_alone || m_video.pid() == m_pcr.pid)) return !m_video.pending();
    return m_audio.count > 0 && !m_audio.loaded() &&
           (m_pcr.stand_alone || m_audio.sources().front().pid() == m_pcr.pid);
}

bool muxy::must_pause() const
{
    return pcr_source_is_empty() || std::ranges::any_of(m_audio.sources(), [](const muxy_audio_es& source) {
               return source.last_probe_result() == probe_result::wait;
           });
}

muxy::read_result muxy::muxing(bool drain)
{
    if (!m_muxy_init) return no_packet;
    if (!can_mux(drain) && !(m_mux_with_any_frame && has_frame())) return no_packet;

    const std::int64_t now = m_clock.now();
    // The PCR is due at the last slot within its interval, and a table can wait for the next one.
    if (send_stand_alone_pcr() || send_due_table(now)) return one_packet;

    const bool hold = !drain && pcr_source_is_empty();
    probe_result probe = probe_result::none;
    const auto slot_is_free = [&] { return probe != probe_result::found && probe != probe_result::reset; };
    if (m_audio.loaded() && !hold) probe = send_if_due(m_audio.current(), now);
    if (slot_is_free() && m_private.loaded() && !hold) probe = send_if_due(m_private.current(), now);
    if (slot_is_free() && m_video_init) probe = send_if_due(m_video, now);

    if (probe == probe_result::reset) {
        reset(false);
        return stopped;
    }
    return probe == probe_result::found || send_pass_through_packet() ? one_packet
                                                                      : fill_idle_slot(hold, drain);
}

muxy::read_result muxy::fill_idle_slot(bool hold, bool drain)
{
    if (m_options.drop_null) {
        m_clock.advance();
        VEMO_LOG(debug, muxer) << "muxy::muxing - no nulls, pcr0=" << m_clock.start_time()
                               << " pckts=" << m_clock.packets() << " mux_time=" << m_clock.now();
        return no_packet;
    }
    if (hold) return no_packet;
    // A drain ends with what is due: it does not wait for the rest in null packets.
    if (drain) return stopped;
    ts_packet packet;
    ts_write_null_packet(packet.data());
    send_packet(packet);
    return one_packet;
}

bool muxy::frames_wait_for_video() const
{
    if (!m_options.low_latency || !m_muxy_init || !m_video_init || m_video.pending() ||
        !m_video.queue().empty())
        return false;
    const auto waits = [](const source_group& group) {
        return group.loaded() || std::ranges::any_of(group.sources(), [](const muxy_audio_es& source) {
                   return !source.queue().empty();
               });
    };
    return waits(m_audio) || waits(m_private);
}

muxy::read_result muxy::muxing_low_latency(bool let_out_waiting)
{
    if (!m_muxy_init || !has_frame()) {
        VEMO_LOG(debug, muxer) << "muxy::muxing_low_latency - no mux done. m_muxy_init=" << m_muxy_init
                               << " m_is_has_vid_frame=" << m_video.pending()
                               << " m_is_has_aud_frame=" << m_audio.loaded();
        return no_packet;
    }
    const std::int64_t now = m_clock.start_time();
    // A frame ahead of the clock is due at its own time, when the video frame that would move the clock there
    // is not coming. The clock itself stays with the video.
    const auto due_time = [&](const muxy_es& source) {
        const optional_time own = source.frame_time();
        return let_out_waiting && own && time_difference(*own, now) > 0 ? *own : now;
    };
    const auto send = [&](muxy_es& source) {
        return send_if_due(source, due_time(source)) == probe_result::found;
    };

    if (send_due_table(now) || send_pass_through_packet()) return one_packet;
    if (m_private.loaded() && send(m_private.current())) return one_packet;
    if (m_audio.loaded() && send(m_audio.current())) {
        if (!m_audio.loaded())
            VEMO_LOG(debug, muxer)
                << "muxy::muxing_low_latency - audio frame mux complete. requesting new audio";
        return one_packet;
    }
    if (send_tables_for_random_access(now)) return one_packet;
    if (!m_video_init || !send(m_video)) return no_packet;
    if (!m_video.pending())
        VEMO_LOG(debug, muxer) << "muxy::muxing_low_latency - video frame mux complete. requesting new video";
    return one_packet;
}

bool muxy::send_due_table(std::int64_t time)
{
    const auto due = [&](muxy_table_es& table) {
        return table.probe_buffer(time) || (m_options.low_latency && table.probe_packet_count());
    };
    if (due(m_pat))
        send_pat(time);
    else if (due(m_pmt))
        send_pmt(time);
    else
        return false;
    return true;
}

/// A receiver that joins at a key frame needs the tables first, unless they have only just gone out.
bool muxy::send_tables_for_random_access(std::int64_t time)
{
    if (!m_random_access) return false;
    if (m_pat.packets_since_sent() > 1) {
        send_pat(time);
        return true;
    }
    m_random_access = false;
    if (m_pmt.packets_since_sent() <= 2) return false;
    send_pmt(time);
    return true;
}

void muxy::send_pat(std::int64_t time)
{
    send_packet(m_pat.get_pat());
    m_pat.set_curr_mux_time(time);
}

void muxy::send_pmt(std::int64_t time)
{
    send_packet(m_pmt.get_pmt());
    m_pmt.set_curr_mux_time(time);
}

bool muxy::pcr_interval_passed(std::int64_t time) const
{
    const std::int64_t elapsed = time_difference(time, m_pcr.last_time);
    return elapsed < 0 || elapsed > m_pcr.interval;
}

bool muxy::send_stand_alone_pcr()
{
    // This goes out with or without gen_empty_pcr. The frames reserve a slot for the PCR after so many
    // packets of content, which at a rate far above the content's come later than the interval, and a stream
    // needs one at least every 100 ms.
    if (!pcr_interval_passed(m_clock.next_slot())) return false;

    ts_packet packet;
    ts_write_null_packet(packet.data());
    ts_set_pid(packet.data(), m_pcr.pid);
    ts_set_adaptation_field_control(packet.data(), ts_afc_adaptation);
    // A packet without payload repeats the counter of the one before it.
    if (const muxy_es* carrier = find_pcr_carrier(m_pcr.pid))
        ts_set_continuity_counter(packet.data(), carrier->continuity_counter());

    std::uint8_t* field = adaptation_field(packet);
    field[0] = ts_max_payload_size - 1;
    ts_af_set_flags(field, 0);
    ts_af_set_pcr(field, m_clock.pcr());
    m_pcr.last_time = m_clock.now();
    send_packet(packet);
    return true;
}

bool muxy::send_pass_through_packet()
{
    if (m_pass_through.empty()) return false;
    const sample_ptr sample = m_pass_through.get_sample();
    if (m_options.low_latency && sample->decoding_time())
        VEMO_LOG(warning, muxer) << "muxy::muxing_low_latency - forcing push of pass through sample. pts="
                                 << *sample->decoding_time() << " channel=" << m_id;
    send_packet(sample->data().first(ts_packet_size));
    return true;
}

probe_result muxy::send_if_due(muxy_es& source, std::int64_t time)
{
    const probe_result probe = source.probe_buffer(time);
    if (probe != probe_result::found) return probe;

    ts_packet packet;
    if (source.get_packet(packet) && &source == &m_video && !m_options.low_latency)
        VEMO_LOG(debug, muxer) << "muxy::muxing end buffer for current frame";
    if (has_pcr_slot(packet)) complete_pcr_slot(packet);
    send_packet(packet);
    return probe;
}

void muxy::complete_pcr_slot(ts_packet& packet)
{
    std::uint8_t* field = adaptation_field(packet);
    const bool first = std::exchange(m_pcr.first, false);

    if (m_options.low_latency) {
        const std::int64_t pcr = wrap_time(m_clock.start_time() + m_pcr.offset) * pcr_ticks_per_90khz_tick;
        VEMO_LOG(debug, muxer) << "muxy::muxing_low_latency - found buffer with pcr. stamping with " << pcr;
        ts_af_set_pcr(field, pcr);
    } else if (pcr_interval_passed(m_clock.now())) {
        ts_af_set_pcr(field, m_clock.pcr());
        m_pcr.last_time = m_clock.now();
    } else if (first) {
        ts_af_set_pcr(field, m_clock.pcr());
    } else {
        ts_af_set_flags(field, 0);
        ts_af_fill_stuffing(field);
    }
}

void muxy::send_packet(byte_view packet)
{
    write_packet(packet);
    m_pat.count_packet();
    m_pmt.count_packet();
    if (!m_options.low_latency) m_clock.advance();
    VEMO_LOG(debug, muxer) << "muxy::send_packet pcr0=" << m_clock.start_time()
                           << " pckts=" << m_clock.packets() << " mux_time=" << m_clock.now()
                           << " id=" << m_id;
}

void muxy::write_packet(byte_view packet)
{
    if (m_output) return m_output->on_packet(packet);
    if (!m_output_buffer) return;
    std::memcpy(m_output_buffer, packet.data(), ts_packet_size);
    m_output_buffer += ts_packet_size;
}

}  // namespace vemo
