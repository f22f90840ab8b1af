// The way of a frame through the muxer: into its source's queue, and from there into packets.

#include "core/common/runtime/logger.h"
#include "ts/codec/h264_parser.h"
#include "ts/codec/hevc_parser.h"
#include "ts/codec/mpeg2_video_parser.h"
#include "ts/mux/muxy.h"
#include "ts/toolkit/psi_writers.h"

#include <algorithm>

namespace vemo {
namespace {

// Types without a parser here give unknown, which means no delimiter and no random access for the
// frame.
picture_type picture_type_of(byte_view frame, std::uint8_t es_type)
{
    switch (es_type) {
    case stream_type_h264: return h264_parser(frame).frame_type();
    case stream_type_hevc: return hevc_parser(frame).frame_type();
    case stream_type_mpeg2_video: return mpeg2_video_parser(frame).frame_type();
    default: return picture_type::unknown;
    }
}

/// The access unit delimiter that an H.264 frame needs in a transport stream; empty when it has one.
byte_view missing_delimiter(byte_view frame, picture_type type)
{
    // These are static because the returned view points into them after the call has ended.
    static constexpr std::uint8_t intra[] = {0, 0, 0, 1, 9, 0x10};
    static constexpr std::uint8_t predicted[] = {0, 0, 0, 1, 9, 0x30};
    static constexpr std::uint8_t bipredicted[] = {0, 0, 0, 1, 9, 0x50};
    constexpr std::size_t start_code_size = 4;

    // The size check also protects the read of the byte after the start code.
    if (type == picture_type::unknown || frame.size() <= start_code_size) return {};
    // The byte after the start code is the same in all three arrays, so comparing with one of them
    // finds a delimiter of any of these kinds. A frame that does not open with a four-byte start
    // code is left as it is.
    if (load_be<std::uint32_t>(frame.data()) != 1 || frame[start_code_size] == intra[start_code_size])
        return {};
    if (type == picture_type::p) return predicted;
    // Key frames land here too and get the intra delimiter.
    return type == picture_type::b ? bipredicted : intra;
}

}  // namespace

sample_ptr muxy::source_group::take_earliest(bool use_dts)
{
    std::optional<std::size_t> chosen;
    optional_time earliest;
    for (std::size_t index = 0; index < count; ++index) {
        const media_samples& queue = packetizers[index].queue();
        if (queue.empty()) continue;
        // A frame without a time is due at once. Of two with the same time, the later source's goes first.
        const optional_time time = queue.peek_timestamp(use_dts);
        // For the times 100, 90 and 90 the third source wins. Once a frame without a time is
        // chosen, the remaining sources are skipped.
        if (chosen && (!earliest || (time && time_difference(*time, *earliest) > 0))) continue;
        chosen = index;
        earliest = time;
    }
    if (!chosen) return nullptr;
    // The load functions read current() right after this call to learn whose buffer to fill. It
    // stays unchanged when all queues are empty.
    current_index = *chosen;
    return current().queue().get_sample();
}

void muxy::source_group::drop_frames()
{
    for (muxy_es& source : sources()) source.drop_frame();
}

// Returns false for an empty sample, an unknown index or a refused push, but only the refused push
// is counted and reported to the listener.
bool muxy::push_frame(int source_index, sample_ptr sample)
{
    if (!sample || sample->size() == 0) {
        VEMO_LOG(error, muxer) << "muxy::push_frame bad frame";
        return false;
    }
    VEMO_LOG(debug, muxer) << "muxy::push_frame index " << source_index << " pts " << shown(sample->pts())
                           << " dts " << shown(sample->dts()) << " size " << sample->size() << " id=" << m_id;
    media_samples* queue = find_queue(source_index);
    if (!queue) {
        VEMO_LOG(error, muxer) << "muxy::push_frame no sample index " << source_index;
        return false;
    }
    if (queue->push_sample(std::move(sample))) return true;

    ++m_counters.push_failures;
    if (m_listener) m_listener->on_push_failure();
    return false;
}

// The video source can be found only after its init. The queue stays owned by its source.
media_samples* muxy::find_queue(int source_index)
{
    if (m_video_init && m_video.info().index == source_index) return &m_video.queue();
    for (const source_group* group : {&m_audio, &m_private})
        for (const muxy_es& source : group->sources())
            if (source.info().index == source_index) return &source.queue();
    return nullptr;
}

void muxy::push_pass_through_packet(sample_ptr sample)
{
    // The size is checked on entry because send_pass_through_packet later takes the first
    // ts_packet_size bytes unchecked. Anything beyond them is not sent.
    if (!sample || sample->size() < ts_packet_size || !m_pass_through.push_sample(std::move(sample)))
        VEMO_LOG(warning, muxer) << "muxy::push_pass_through_packet - failed to push packet";
}

// Private queues and frames already turned into packets are left alone; drop_all_frames handles
// those itself.
void muxy::flush_samples()
{
    m_video.queue().clear();
    VEMO_LOG(debug, muxer) << "muxy::flush_samples() video: " << m_video.queue().size();
    for (const muxy_es& source : m_audio.packetizers) {
        source.queue().clear();
        VEMO_LOG(debug, muxer) << "muxy::flush_samples() audio: " << source.queue().size();
    }
}

void muxy::drop_all_frames()
{
    // Dropping the pending frames also marks each source's next frame as a discontinuity, which
    // clearing the queues alone would not do.
    m_video.drop_frame();
    m_audio.drop_frames();
    m_private.drop_frames();
    flush_samples();
    for (const muxy_es& source : m_private.sources()) source.queue().clear();
}

// One queue that is almost full is enough. can_mux then opens its gate even if the other kind of
// frame is missing, and read_data drops everything if the muxer has stopped in this state.
bool muxy::is_full() const
{
    const auto group_is_full = [this](const source_group& group, const char* kind) {
        for (std::size_t index = 0; index < group.count; ++index) {
            if (!group.packetizers[index].queue().almost_full()) continue;
            VEMO_LOG(warning, muxer) << "muxy::is_full - " << kind << " full. index=" << index
                                     << " id=" << m_id;
            return true;
        }
        return false;
    };
    if (!m_video.queue().almost_full())
        return group_is_full(m_audio, "audio") || group_is_full(m_private, "private");
    VEMO_LOG(warning, muxer) << "muxy::is_full - video full. id=" << m_id;
    return true;
}

// Refills whatever has run out, then tells read_data whether a packet may be sent. A source's
// buffer may only be overwritten when nothing in it is pending, hence the checks before each load.
bool muxy::frame_handling(bool drain)
{
    VEMO_LOG(debug, muxer) << "muxy::frame_handling - drain=" << drain << " m_muxy_init=" << m_muxy_init
                           << " m_video_init=" << m_video_init
                           << " m_is_need_video_sample=" << !m_video.pending()
                           << " m_num_audios=" << m_audio.count
                           << " m_is_need_audio_sample=" << !m_audio.loaded()
                           << " m_num_privates=" << m_private.count
                           << " m_is_need_private_sample=" << !m_private.loaded();
    if (m_muxy_init) {
        if (m_video_init && !m_video.pending()) load_video_frame();
        if (m_audio.count > 0 && !m_audio.loaded()) load_audio_frame();
        if (!m_private.loaded()) load_private_frame();
    }
    return m_options.low_latency ? can_mux_now() : can_mux(drain);
}

sample_ptr muxy::take_video_sample()
{
    // The callback runs before the queue is read, so a frame pushed from inside it is taken in
    // this same call.
    if (m_on_empty_queue && m_video.queue().empty()) m_on_empty_queue();
    sample_ptr sample;
    // A frame of exactly the limit is dropped as well, and the loop goes on to the next one.
    while ((sample = m_video.queue().get_sample()) && sample->size() >= video_frame_limit)
        VEMO_LOG(error, muxer) << "muxy::frame_handling - dropping video frame,frame size is bigger than "
                               << video_frame_limit << " bytes (" << sample->size() << ") id=" << m_id;
    return sample;
}

sample_ptr muxy::take_audio_sample()
{
    sample_ptr sample = m_audio.take_earliest(false);
    if (sample || !m_on_empty_queue) return sample;
    // Asked only when no audio source has a frame, and once per call; the second look may still
    // find nothing.
    m_on_empty_queue();
    return m_audio.take_earliest(false);
}

void muxy::load_video_frame()
{
    const sample_ptr sample = take_video_sample();
    if (!sample) {
        VEMO_LOG(debug, muxer) << "muxy::frame_handling - no video sample. id = " << m_id;
        return;
    }
    // Has to precede ts_encaps_frame, which cuts off what does not fit in the buffer.
    m_video.make_room(sample->size());

    const std::uint8_t es_type = m_video.info().es_type;
    const picture_type type = picture_type_of(sample->data(), es_type);
    // Makes muxing_low_latency send the tables ahead of this frame if they are not recent.
    m_random_access = type == picture_type::i || type == picture_type::key;

    // take_discontinuity stands first in its condition so that it runs for each frame and records
    // the generation even if the PID does not carry the PCR.
    frame_cutter::frame frame{.dts = m_video.decoding_time_for(*sample, m_options.derive_dts),
                              .discontinuity =
                                  m_video.take_discontinuity(*sample) && m_video.pid() == m_pcr.pid};
    if (es_type == stream_type_h264) frame.prefix = missing_delimiter(sample->data(), type);
    m_video.start_frame(ts_encaps_frame(m_video, *sample, frame), frame.dts);
    // muxing_low_latency uses this start time as its mux time, so loading a video frame is what
    // moves the clock on.
    if (m_options.low_latency && frame.dts) m_clock.start(*frame.dts);
    VEMO_LOG(debug, muxer) << "muxy::frame_handling - got video frame. dts=" << shown(frame.dts)
                           << " size=" << sample->size() << " need_af_disco_flag=" << frame.discontinuity;
}

void muxy::load_audio_frame()
{
    while (const sample_ptr sample = take_audio_sample()) {
        muxy_audio_es& source = m_audio.current();
        // With a video source the check is skipped altogether, and the discontinuity is signalled
        // on the video frames.
        const bool discontinuity = !m_video_init && source.take_discontinuity(*sample);
        const std::size_t length = ts_encaps_frame(source, *sample, {.discontinuity = discontinuity});
        // A length of 0 means the frame was dropped, so the loop tries the next one instead of
        // starting an empty frame.
        if (length == 0) continue;

        VEMO_LOG(debug, muxer) << "muxy::frame_handling - got audio frame from index "
                               << m_audio.current_index << " pts=" << shown(sample->pts())
                               << " need_af_disco_flag=" << discontinuity;
        source.calc_time_for_curr_frame(length, sample->pts());
        // Audio drives the clock only when there is no video; otherwise the two would pull it to
        // different times.
        if (m_options.low_latency && !m_video_init && sample->pts()) m_clock.start(*sample->pts());
        return;
    }
    VEMO_LOG(debug, muxer) << "muxy::frame_handling get audio sample - no audio frame. id = " << m_id;
}

void muxy::load_private_frame()
{
    // Sources are compared by DTS here, while audio sources are compared by PTS. The send time is
    // still taken from the PTS.
    while (const sample_ptr sample = m_private.take_earliest(true)) {
        muxy_audio_es& source = m_private.current();
        const std::size_t length =
            ts_encaps_frame(source, *sample, {.discontinuity = source.discontinuity_pending()});
        if (length == 0) continue;

        VEMO_LOG(debug, muxer) << "muxy::frame_handling - got private frame from index "
                               << m_private.current_index << " pts=" << shown(sample->pts())
                               << " id=" << m_id;
        return source.calc_time_for_curr_frame(length, sample->pts());
    }
}

// Writes the frame into the source's buffer and returns the bytes used, a multiple of the packet
// size. The caller then starts the frame with that length. The caller's DTS, prefix and
// discontinuity are kept; the rest is filled in here.
std::size_t muxy::ts_encaps_frame(const muxy_es& source, const media_sample& sample,
                                  frame_cutter::frame frame)
{
    frame.pid = source.pid();
    frame.bytes = sample.data();
    // SCTE-35 data travels in sections, which have no PES stream id.
    if (source.info().es_type != stream_type_scte35) frame.stream_id = source.info().stream_id();
    // Leaves the PTS out of the packets only; the load functions still schedule the frame by the
    // sample's own PTS.
    if (!sample.omit_timestamps()) frame.pts = sample.pts();

    frame_cutter cutter(frame);
    if (!cutter.length_fits()) {
        VEMO_LOG(error, muxer)
            << "muxy::ts_encaps_frame - dropping frame, too long for a PES packet. frame_size="
            << sample.size() << " id=" << m_id;
        count_overflow();
        return 0;
    }

    const byte_span buffer = source.buffer();
    // This PCR holds the place; the right one is only known when the packet is sent.
    const std::optional<std::int64_t> pcr = m_clock.now() * pcr_ticks_per_90khz_tick;
    std::size_t length = 0;
    // Stops at the last whole packet: with room for 800 packets the 800th is written and a 801st
    // is not.
    for (; !cutter.done() && length + ts_packet_size <= buffer.size(); length += ts_packet_size)
        cutter.gen_ts_packet(&buffer[length],
                             reserve_pcr_slot(cutter, frame.discontinuity) ? pcr : std::nullopt);

    // A frame cut short is still sent, as the returned length covers the packets already written.
    if (!cutter.done()) {
        VEMO_LOG(error, muxer)
            << "ERROR muxy::ts_encaps_frame : Exceeding maximum buffer size for ts_encaps_frame."
            << " buff_size=" << buffer.size() << " frame_size=" << sample.size() << " id=" << m_id;
        count_overflow();
    }
    return length;
}

// Runs once for each content packet of any source, so the count below measures all content and not
// just the PCR's PID.
bool muxy::reserve_pcr_slot(const frame_cutter& cutter, bool discontinuity)
{
    const bool force_pcr = cutter.at_start() && (discontinuity || m_options.low_latency);
    // With 40 packets per interval a slot is reserved from the 20th packet on. Reserving early is
    // harmless, since complete_pcr_slot turns a slot into stuffing when the interval has not
    // passed. The increment comes first, so it also happens in low-latency mode.
    const bool time_for_pcr =
        ++m_pcr.packets_since_slot >= m_pcr.packets_per_interval / 2 && !m_options.low_latency;
    if (!force_pcr && !time_for_pcr && !(cutter.at_start() && m_pcr.first)) return false;

    VEMO_LOG(debug, muxer) << "muxy::ts_encaps_frame - time to write pcr. force_pcr=" << force_pcr
                           << " time_for_pcr=" << time_for_pcr << " m_first_pcr=" << m_pcr.first
                           << " id=" << m_id;
    // The count is not reset here, so the next packet on the right PID gets the slot.
    if (cutter.pid() != m_pcr.pid) {
        VEMO_LOG(debug, muxer) << "muxy::ts_encaps_frame - time to write pcr but frame pid (" << cutter.pid()
                               << ") is incorrect. pcr_pid=" << m_pcr.pid << " id=" << m_id;
        return false;
    }
    VEMO_LOG(debug, muxer)
        << "muxy::ts_encaps_frame - time to write pcr set write_pcr to true. force_pcr=0 id=" << m_id;
    m_pcr.packets_since_slot = 0;
    return true;
}

void muxy::count_overflow()
{
    ++m_counters.buffer_overflows;
    if (m_listener) m_listener->on_buffer_overflow();
}

}  // namespace vemo
