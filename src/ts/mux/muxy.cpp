// The muxer's sources, tables, start and reset.

#include "ts/mux/muxy.h"

#include "core/common/runtime/logger.h"

#include <algorithm>

namespace vemo {
namespace {

constexpr int pass_through_queue_number = 11;
constexpr std::uint32_t min_target_bitrate = 100'000;
constexpr std::int32_t min_pcr_interval_ms = 30;
constexpr std::int32_t max_pcr_interval_ms = 90;
constexpr std::int32_t audio_only_buffering_ms = 50;
/// In low-latency mode the tables also repeat after the packets of this much time at the target bitrate.
constexpr double table_interval_ms = 300;

std::string private_kind_text(const muxy_source_info& info)
{
    if (info.kind() == es_kind::private_data) return "PRIVATE";
    if (info.kind() == es_kind::scte35) return "SCTE";
    return "UNKOWN(es_type=" + std::to_string(info.es_type) + ")";
}

}  // namespace

void muxy::source_group::add(muxy_source_info info)
{
    // After a full reset count is 0 but the packetizers remain, so the first ones are initialised
    // again before the vector grows. Growing may move them, so pointers to a source must not be
    // kept across this call; generate_pmt collects its pointers anew each time.
    if (count == packetizers.size()) packetizers.emplace_back(static_cast<int>(count) + 1);
    packetizers[count].init(std::move(info));
    ++count;
}

muxy::muxy(std::shared_ptr<muxy_output> output)
    : m_pass_through(pass_through_queue_number), m_output(std::move(output))
{}

muxy::add_result muxy::add_source(muxy_source_info info)
{
    VEMO_LOG(debug, muxer) << "muxy::add_source - type " << int{info.es_type};
    if (info.kind() == es_kind::video) {
        m_video.init(std::move(info));
        // A full reset leaves this set, so the video source stays configured while audio and
        // private sources have to be added again.
        m_video_init = true;
    } else if (info.kind() == es_kind::audio) {
        if (m_audio.count == max_audio_sources) {
            VEMO_LOG(error, muxer) << "muxy::add_source - muxer does not support more than "
                                   << max_audio_sources << " audio sources";
            return add_result::failed;
        }
        m_audio.add(std::move(info));
    } else {
        if (m_private.count == max_private_sources) {
            VEMO_LOG(error, muxer) << "muxy::add_source - adding " << private_kind_text(info)
                                   << ". exceeding allowed private source. m_num_privates="
                                   << m_private.count;
            return add_result::no_private_room;
        }
        m_private.add(std::move(info));
    }
    return add_result::added;
}

void muxy::generate_pat(std::uint16_t pmt_pid, std::uint16_t program_number)
{
    // Kept for generate_pmt, which writes the same number into the PMT. The PAT therefore has to
    // be generated first, or the PMT carries the earlier number.
    m_program_number = program_number;
    m_pat.generate(pmt_pid, program_number);
}

bool muxy::generate_pmt(std::uint16_t pmt_pid, std::uint16_t pcr_pid)
{
    if (pmt_pid == 0 || pcr_pid == 0) {
        VEMO_LOG(error, muxer) << "muxy::generate_pmt - failed to generate pmt. pmt_pid=" << pmt_pid
                               << " pcr_pid=" << pcr_pid;
        return false;
    }
    muxy_pmt_es::program program{.number = m_program_number, .pcr_pid = pcr_pid};
    // The order of the table is video, then audio, then private sources, each group in the order
    // in which it was added.
    if (m_video_init) program.sources.push_back(&m_video.info());
    for (const source_group* group : {&m_audio, &m_private})
        for (const muxy_es& source : group->sources()) program.sources.push_back(&source.info());
    if (!m_pmt.generate(program, pmt_pid)) return false;

    // Set only once the table has been built, so a failure leaves the PID matching the previous
    // PMT. can_init compares the requested PID with this one.
    m_pcr.pid = pcr_pid;
    m_pmt_copied = false;
    return true;
}

bool muxy::set_pmt(byte_view section, std::uint16_t pmt_pid)
{
    if (!m_pmt.set_section(section, pmt_pid)) return false;
    // The PID inside a finished section is not read here. With 0, can_init skips the comparison
    // and accepts whatever nonzero PID init is given.
    m_pcr.pid = 0;
    m_pmt_copied = true;
    return true;
}

bool muxy::init(const options& settings)
{
    VEMO_LOG(info, muxer) << "muxy::init target bitrate=" << settings.target_bitrate
                          << " gen_empty_pcr=" << settings.gen_empty_pcr
                          << " drop_null=" << settings.drop_null << " low_latency=" << settings.low_latency
                          << " buffering=" << settings.buffering_ms;
    // Cleared before the checks, so an init that fails also stops a muxer that was running.
    m_muxy_init = false;
    if (!can_init(settings)) return false;

    std::uint16_t pcr_pid = settings.pcr_pid;
    // Worked out before the PCR may move, and left true after a move. That is how can_init later
    // recognises that an earlier init has moved it.
    const bool stand_alone = !find_pcr_carrier(pcr_pid);
    if (stand_alone && settings.low_latency && !move_pcr_to_source(pcr_pid)) return false;
    if (!m_video_init && m_audio.count == 0) {
        VEMO_LOG(error, muxer)
            << "muxy::init cant init muxy, please add at least one video stream and/or one audio";
        return false;
    }
    // Keeps the PID that was asked for, while m_pcr.pid gets the one in use. Both are stored
    // before the search for a first frame, so an init that fails for want of frames can be
    // repeated with the same settings. earliest_timestamp also relies on m_pcr to choose its
    // sources.
    m_options = settings;
    m_pcr.pid = pcr_pid;
    m_pcr.stand_alone = stand_alone;

    const optional_time first_time = earliest_timestamp();
    if (!first_time) {
        VEMO_LOG(error, muxer) << "muxy::init::get first dts : no frames in buffer";
        return false;
    }
    set_source_timing();
    start_clock(*first_time);

    // A frame that the new clock cannot reach either would reset the muxer for ever.
    if (m_video.out_of_reach(m_clock.now())) m_video.drop_frame();
    if (m_audio.loaded() && m_audio.current().out_of_reach(m_clock.now())) m_audio.current().drop_frame();
    m_video.forget_frames_after(*first_time);
    m_muxy_init = true;
    return true;
}

bool muxy::can_init(const options& settings) const
{
    // The owner may go on asking for a PID from which an earlier init has moved the PCR.
    const bool moved_before =
        m_pcr.stand_alone && settings.low_latency && settings.pcr_pid == m_options.pcr_pid;

    // The first check that fails is logged and refuses the init, including the PID mismatch that
    // is logged as a warning. If PID 300 was requested in low-latency mode and moved to 256,
    // m_pcr.pid is 256, yet asking for 300 again passes because m_options still holds 300.
    if (settings.target_bitrate == 0)
        VEMO_LOG(error, muxer) << "muxy::init can't init muxy, target bitrate is 0";
    else if (!m_pat.present())
        VEMO_LOG(error, muxer) << "muxy::init cant init muxy, PAT not generated/copied";
    else if (!m_pmt.present())
        VEMO_LOG(error, muxer) << "muxy::init cant init muxy, PMT not generated/copied";
    else if (m_pcr.pid != 0 && m_pcr.pid != settings.pcr_pid && !moved_before)
        VEMO_LOG(warning, muxer) << "muxy::init - pcr pid in generate_pmt (" << m_pcr.pid
                                 << ") is different than pcr_pid (" << settings.pcr_pid << ") in muxy::init.";
    else if (settings.pcr_pid == 0)
        VEMO_LOG(error, muxer) << "muxy::init - failed to init muxy, pcr_pid=" << settings.pcr_pid;
    else
        return true;
    return false;
}

bool muxy::move_pcr_to_source(std::uint16_t& pcr_pid)
{
    if (!m_video_init && m_audio.count == 0) {
        VEMO_LOG(fatal, muxer) << "muxy::init - standalone pcr pid (" << pcr_pid
                               << ") is not supported in low latency mode. video/audio not configured.";
        return false;
    }
    // Video is preferred to audio. The check above ensures that there is an audio source when
    // there is no video.
    const std::uint16_t source_pid = m_video_init ? m_video.pid() : m_audio.sources().front().pid();
    VEMO_LOG(warning, muxer) << "muxy::init - standalone pcr pid (" << pcr_pid
                             << ") is not supported in low latency mode. new pcr_pid=" << source_pid
                             << " from:" << (m_video_init ? "video" : "audio") << " source";
    pcr_pid = source_pid;

    // A copied section has only its PCR PID changed, since its other contents did not come from
    // the sources here. A generated table is built again from the sources added so far.
    if (m_pmt_copied) return m_pmt.fix_pcr_pid_in_section(pcr_pid);
    if (generate_pmt(m_pmt.pid(), pcr_pid)) return true;
    VEMO_LOG(fatal, muxer) << "muxy::init - standalone pcr pid (" << pcr_pid
                           << ") - failed to generate pmt (internal)";
    return false;
}

// Private sources are not searched, so a PCR PID that belongs to one counts as stand-alone.
const muxy_es* muxy::find_pcr_carrier(std::uint16_t pid) const
{
    if (m_video_init && m_video.pid() == pid) return &m_video;
    for (const muxy_es& source : m_audio.sources())
        if (source.pid() == pid) return &source;
    return nullptr;
}

optional_time muxy::earliest_timestamp() const
{
    const auto next_time = [](const muxy_es& source, bool use_dts) {
        // A frame that is loaded but not fully sent was queued before the head of the queue, and
        // it survives a reset that is not full. The clock has to start from it where its time is
        // known.
        return source.pending() && source.frame_time() ? source.frame_time()
                                                       : source.queue().peek_timestamp(use_dts);
    };
    // When video decides, its result is returned even if it is empty. init then fails until a
    // video frame arrives, instead of starting from audio.
    if (m_video_init && (m_pcr.stand_alone || m_video.pid() == m_pcr.pid)) return next_time(m_video, true);

    optional_time earliest;
    for (const muxy_es& source : m_audio.sources()) {
        // With a stand-alone PCR every audio source competes for the earliest time; otherwise only
        // the source on the PCR PID counts.
        if (!m_pcr.stand_alone && source.pid() != m_pcr.pid) continue;
        const optional_time time = next_time(source, false);
        // The comparison holds across the wrap: a time 100 ticks before it and one of 50 after it
        // differ by -150, so the first is the earlier.
        if (time && (!earliest || time_difference(*time, *earliest) < 0)) earliest = time;
    }
    return earliest;
}

void muxy::set_source_timing()
{
    const bool low_latency = m_options.low_latency;
    // Replaces the caller's value in the stored options only. The next init copies the settings
    // again, so the change does not outlast an added video source.
    if (low_latency && !m_video_init) m_options.buffering_ms = audio_only_buffering_ms;
    const std::int64_t buffering = m_options.buffering_ms * ticks_per_ms;

    // Low latency puts the delay into the PCR offset, for example -4500 ticks for 50 ms. Otherwise
    // the offset is 0, because start_clock sets the whole clock back instead.
    m_pcr.offset = low_latency ? -buffering : 0;
    m_video.set_timing(low_latency, buffering);
    m_video.set_id(m_id);
    for (muxy_es& source : m_audio.sources()) {
        source.set_timing(low_latency, buffering);
        source.set_id(m_id);
    }
}

void muxy::start_clock(std::int64_t first_time)
{
    const std::uint32_t bitrate = std::max(m_options.target_bitrate, min_target_bitrate);
    m_clock.set_bitrate(bitrate);
    // With a first time of 100000 and 1200 ms of buffering, or 108000 ticks, the start would be
    // -8000, which the clock wraps to 8000 ticks below the 33-bit limit.
    m_clock.start(first_time - (m_options.low_latency ? 0 : m_options.buffering_ms * ticks_per_ms));
    VEMO_LOG(info, muxer) << "muxy::init first mux_time:" << m_clock.now() << " first_dts: " << first_time
                          << " Traget_Bitrate = " << m_options.target_bitrate
                          << " m_pcr_0 = " << m_clock.start_time();

    const double packets_per_ms = bitrate / double{ts_packet_bits} / 1000;
    const std::int32_t interval_ms =
        std::clamp(m_options.pcr_interval_ms, min_pcr_interval_ms, max_pcr_interval_ms);
    m_pcr.interval = interval_ms * ticks_per_ms;
    // The fraction is cut off. At the lowest bitrate, 100000 bit/s, a packet takes about 15 ms, so
    // 30 ms gives 1 and 90 ms gives 5. The lower bounds on bitrate and interval keep this from
    // becoming 0.
    m_pcr.packets_per_interval = static_cast<std::int64_t>(interval_ms * packets_per_ms);
    m_pcr.last_time = m_clock.now();
    m_pcr.first = true;

    const auto table_packets = static_cast<std::uint64_t>(packets_per_ms * table_interval_ms);
    // Both tables start from the same clock time and repeat count, so this must follow the start
    // of the clock.
    m_pat.start(m_clock.now(), table_packets, m_id);
    m_pmt.start(m_clock.now(), table_packets, m_id);
}

void muxy::reset(bool full)
{
    if (full) {
        m_video.drop_frame();
        for (source_group* group : {&m_audio, &m_private}) {
            group->drop_frames();
            group->count = 0;
        }
    }
    ++m_counters.resets;
    m_muxy_init = false;
    VEMO_LOG(error, muxer) << "muxy::reset() , m_resets=" << m_counters.resets;
    // Comes last, when the muxer is already marked as stopped, so nothing here undoes what the
    // listener does, such as calling init again.
    if (m_listener) m_listener->on_reset();
}

}  // namespace vemo
