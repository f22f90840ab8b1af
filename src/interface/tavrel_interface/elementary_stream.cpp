/*
 * Multiplexes video, audio and SCTE-35 frames into transport stream packets and sends them in
 * units through the caller's `send`. Frames queue in the muxer, which starts with the first queued
 * frame of the clock source; packets then go from the muxer to the aggregator and leave when a
 * unit is full or due. A timer takes over when no call comes in time, using the last caller.
 * `send_frame`, `drain`, `close` and `on_timer` take `m_mutex`, and the private helpers rely on it
 * being held, also during `send`.
 */
#include "interface/tavrel_interface/elementary_stream.h"

#include "core/common/runtime/logger.h"
#include "interface/tavrel_interface/results.h"
#include "ts/toolkit/psi_writers.h"

namespace vemo {
namespace {

constexpr std::uint16_t program_number = 1;
constexpr std::uint16_t pmt_pid = 32;
constexpr std::uint16_t video_pid = 33;
constexpr std::uint16_t audio_pid = 34;
constexpr std::uint16_t scte35_pid = 35;
/// The PCR PID of a stream that has neither video nor audio.
constexpr std::uint16_t unused_pid = 255;

/// How late the next video frame may be before the audio that waits for it goes without it.
constexpr std::int64_t video_lateness_ms = 100;
/// A longer step between video frames counts as this, so that the end of a slow video leaves in time too.
constexpr std::int64_t longest_video_step_ms = 400;
/// When the timer's send fails, it tries again after this.
constexpr std::int64_t retry_ms = 100;

/// The timer's own time, which the coarse clock may trail.
std::int64_t clock_ms()
{
    return clock::now().time_since_epoch() / 1ms;
}

muxy_source_info video_source(std::int32_t codec, std::int32_t max_bitrate)
{
    return {.index = elementary_stream::video,
            .pid = video_pid,
            .es_type = codec == VEMO_VIDEO_HEVC ? stream_type_hevc : stream_type_h264,
            .level = 51,
            .profile = 110,
            .max_bitrate = max_bitrate};
}

muxy_source_info audio_source(std::int32_t codec, std::uint8_t channels)
{
    muxy_source_info info{.index = elementary_stream::audio,
                          .pid = audio_pid,
                          .es_type = stream_type_aac_adts,
                          .max_bitrate = 256'000};
    if (codec == VEMO_AUDIO_OPUS) {
        // This type does not name the codec, so a receiver recognises Opus by the descriptors.
        info.es_type = stream_type_private_pes;
        // A registration descriptor, and an extension descriptor with the channel configuration.
        info.descriptors = {0x05, 4, 'O', 'p', 'u', 's', 0x7F, 2, 0x80, channels};
    }
    return info;
}

muxy_source_info scte35_source()
{
    return {.index = elementary_stream::scte35,
            .pid = scte35_pid,
            .es_type = stream_type_scte35,
            .max_bitrate = 10'000};
}

}  // namespace

elementary_stream::elementary_stream(const options& settings, const char* function) : m_io(settings.io)
{
    const vemo_elementary_params& sources = settings.sources;
    const bool has_video = sources.video_codec != VEMO_VIDEO_NONE;
    const bool has_audio = sources.audio_codec != VEMO_AUDIO_NONE;
    if (has_video) m_muxer.add_source(video_source(sources.video_codec, settings.max_bitrate));
    if (has_audio) m_muxer.add_source(audio_source(sources.audio_codec, sources.audio_channels));
    if (sources.scte35 && m_muxer.add_source(scte35_source()) != muxy::add_result::added)
        VEMO_LOG(error, general) << function << " - failed to add scte35 stream";

    m_clock_source = has_video ? video : audio;
    m_muxer_options = {.target_bitrate = static_cast<std::uint32_t>(settings.max_bitrate),
                       .pcr_pid = has_video ? video_pid : (has_audio ? audio_pid : unused_pid),
                       .low_latency = true,
                       .buffering_ms = settings.buffering_ms};
    m_muxer.generate_pat(pmt_pid, program_number);
    m_muxer.generate_pmt(pmt_pid, m_muxer_options.pcr_pid);
    // Without an event loop there is no timer, and what is due waits for the next call.
    if (m_io) m_timer.emplace(*m_io);
}

vemo_result elementary_stream::send_frame(const sample_ptr& frame, const caller& from)
{
    const std::lock_guard lock(m_mutex);
    // Kept for the timer and `close`, which have no caller of their own.
    m_caller = from;
    const std::int64_t now = clock_ms();
    const bool queued = push(frame, from);
    if (queued) note_arrival(*frame, now);
    if (!m_muxer.is_initialized()) {
        // The call that starts the muxer reads no packets from it; a later one does.
        if (queued && frame->source_index() == m_clock_source) start_muxer(from);
        return VEMO_OK;
    }

    // A video frame noted just above moves the stop time past `now`, so its own call does not
    // release waiting audio.
    progress sent = send_packets_by_video_pace(from, now);
    // Unless packets were read, no queue has gained room and a second push would be pointless.
    if (!queued && sent.packets > 0 && is_accepted(sent.result)) {
        // Reading may have made room in the frame's queue.
        if (m_muxer.push_frame(frame->source_index(), frame))
            note_arrival(*frame, now);
        else
            VEMO_LOG(debug, general) << "vemo_send_elementary_frame PUSH (2) fail after reading from muxer";
        sent.result = VEMO_OK;
    }
    schedule(now);
    return sent.result;
}

vemo_result elementary_stream::drain(const caller& from)
{
    const std::lock_guard lock(m_mutex);
    m_caller = from;
    const std::int64_t now = clock_ms();
    progress sent = send_packets_by_video_pace(from, now);
    // Sends a part-filled unit without waiting until it is due. After a failed send it is left for
    // a later call.
    if (is_accepted(sent.result) && !m_aggregator.unit().empty()) sent.result = send_unit(from);
    VEMO_LOG(debug, general) << from.function << " READ " << sent.packets * ts_packet_size << " rst "
                             << std::boolalpha << !m_muxer.is_initialized() << " err " << sent.result;
    schedule(now);
    return sent.result;
}

void elementary_stream::close()
{
    const std::lock_guard lock(m_mutex);
    if (m_closed) return;
    // Set under the mutex, so a timer handler already on its way finds it and does nothing.
    m_closed = true;
    m_timer.reset();
    if (!m_caller) return;
    // Lost packets are not resent after the close, so this is only for a host that did not wait.
    const progress sent = send_packets(*m_caller, clock_ms(), /*let_out_waiting=*/true);
    if (is_accepted(sent.result) && !m_aggregator.unit().empty()) send_unit(*m_caller);
}

bool elementary_stream::push(const sample_ptr& frame, const caller& from)
{
    const bool queued = m_muxer.push_frame(frame->source_index(), frame);
    if (!queued)
        VEMO_LOG(debug, general) << from.function << " PUSH fail";
    else if (from.stream_index)
        VEMO_LOG(debug, general) << from.function << " index " << *from.stream_index << "PUSH p "
                                 << shown(frame->pts()) << " d " << shown(frame->dts()) << " pin";
    else
        VEMO_LOG(debug, general) << from.function << " PUSH p " << shown(frame->pts()) << " d "
                                 << shown(frame->dts()) << " index " << frame->source_index();
    return queued;
}

void elementary_stream::start_muxer(const caller& from)
{
    const std::string muxer =
        from.stream_index ? " multiplexer[" + std::to_string(*from.stream_index) + "]" : "";
    VEMO_LOG(debug, general) << from.function << muxer << " INIT";
    if (m_muxer.init(m_muxer_options)) return;
    VEMO_LOG(debug, general) << from.function << muxer << " INIT - failed";
    // The start needs a time from the oldest frame, so one without would block all that follow.
    m_muxer.flush_samples();
}

elementary_stream::progress elementary_stream::send_packets_by_video_pace(const caller& from,
                                                                          std::int64_t now_ms)
{
    return send_packets(from, now_ms, video_has_stopped(now_ms));
}

// Reads straight into the aggregator's free space until the muxer runs dry or a send fails. Say a
// unit has room for 7 packets: a read of 3 that did not stop leaves room for 4, so the loop reads
// again. If that read gives 0, the muxer is dry, and the unit goes out only if it is due.
elementary_stream::progress elementary_stream::send_packets(const caller& from, std::int64_t now_ms,
                                                            bool let_out_waiting)
{
    progress sent;
    while (true) {
        const byte_span room = m_aggregator.append_target();
        const muxy::read_result read =
            m_muxer.read_data(room.data(), room.size() / ts_packet_size, let_out_waiting);
        m_aggregator.commit(read.packets * ts_packet_size, now_ms);
        sent.packets += read.packets;

        // A unit that is late still takes along the packets that are due now.
        const bool muxer_is_dry = !room.empty() && (read.packets == 0 || read.stopped);
        if (m_aggregator.append_target().empty() || (muxer_is_dry && m_aggregator.ready(now_ms)))
            sent.result = send_unit(from);
        if (muxer_is_dry || !is_accepted(sent.result)) return sent;
    }
}

vemo_result elementary_stream::send_unit(const caller& from)
{
    const vemo_result result = from.send(m_aggregator.unit());
    // A unit that was not accepted stays in the aggregator and is sent again later.
    if (is_accepted(result)) m_aggregator.clear();
    return result;
}

void elementary_stream::note_arrival(const media_sample& frame, std::int64_t now_ms)
{
    if (frame.source_index() == video) m_video_pace.note(frame, now_ms);
}

bool elementary_stream::video_has_stopped(std::int64_t now_ms) const
{
    // Before the first queued video frame there is no stop time, so video does not count as
    // stopped.
    const std::optional<std::int64_t> stopped = m_video_pace.stopped_at_ms();
    return stopped && now_ms >= *stopped;
}

// Until two frames give a step, the longest is assumed: the first limit is 400 + 100 + 1 = 501 ms
// after the arrival.
elementary_stream::video_pace::video_pace() : m_step_ms(longest_video_step_ms) {}

void elementary_stream::video_pace::note(const media_sample& frame, std::int64_t now_ms)
{
    m_last_arrival_ms = now_ms;
    const optional_time time = frame.decoding_time();
    if (!time) return;
    // Without a DTS the times of B-frames go back and forth; only the steps forward count.
    const std::int64_t step = m_last_time ? time_difference(*time, *m_last_time) : 0;
    // Decoding times of 0, 120, 40 and 80 ms give steps of 120, -80 and 40. The step back leaves
    // 120 in place, and the next one sets 40.
    if (step > 0) m_step_ms = std::min(step / ticks_per_ms, longest_video_step_ms);
    m_last_time = time;
}

std::optional<std::int64_t> elementary_stream::video_pace::stopped_at_ms() const
{
    if (!m_last_arrival_ms) return std::nullopt;
    // The first millisecond that is too late. After an arrival at 1000 with a step of 40, the next
    // frame is expected at 1040 and tolerated through 1140, so video has stopped from 1141.
    return *m_last_arrival_ms + m_step_ms + video_lateness_ms + 1;
}

std::optional<std::int64_t> elementary_stream::next_deadline_ms() const
{
    std::optional<std::int64_t> deadline = m_aggregator.ready_at_ms();
    const std::optional<std::int64_t> video_stops = m_video_pace.stopped_at_ms();
    // The stop time counts only while frames wait for video; otherwise a video that has ended
    // would keep waking the timer for nothing.
    if (m_muxer.frames_wait_for_video() && video_stops && (!deadline || *video_stops < *deadline))
        deadline = video_stops;
    return deadline;
}

void elementary_stream::schedule(std::int64_t now_ms)
{
    std::optional<std::int64_t> deadline = next_deadline_ms();
    if (!m_timer || m_closed || !deadline) return;
    // Only a failed send leaves something whose time has come.
    if (*deadline <= now_ms) deadline = now_ms + retry_ms;
    // An earlier wakeup is enough, as `on_timer` schedules anew. If 1141 is armed, a deadline of
    // 1300 changes nothing, while one of 1120 arms the timer again.
    if (m_armed_ms && *m_armed_ms <= *deadline) return;

    m_armed_ms = deadline;
    // Setting a new expiry cancels the pending wait, whose handler then gets an error and does
    // nothing.
    m_timer->expires_at(clock::time_point(std::chrono::milliseconds(*deadline)));
    // The weak pointer keeps a pending wait from prolonging the stream's life.
    m_timer->async_wait([weak = weak_from_this()](const error_code& error) {
        if (const auto self = weak.lock(); self && !error) self->on_timer();
    });
}

void elementary_stream::on_timer()
{
    const std::lock_guard lock(m_mutex);
    // Cleared first, or `schedule` would take the wakeup that has just passed for one still to
    // come and never arm again.
    m_armed_ms.reset();
    if (m_closed || !m_caller) return;
    const std::int64_t now = clock_ms();
    // Nobody receives this result. What a failed send leaves behind is still due, so `schedule`
    // tries again in 100 ms.
    send_packets_by_video_pace(*m_caller, now);
    schedule(now);
}

}  // namespace vemo
