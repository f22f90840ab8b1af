/// Turns elementary frames into a transport stream with one program: at most one video source, ten audio
/// sources and five private ones.
///
/// The owner adds the sources, sets the PAT and the PMT, pushes a first frame and calls init. From then on it
/// pushes frames and reads packets. When a read says that the muxer has stopped, the owner calls init again.
///
/// At a constant bitrate every packet has a slot on the mux clock, and null packets fill the idle ones. In
/// low-latency mode each video frame sets the clock and goes out at once.
///
/// It has no thread and no lock: one thread at a time calls it. Reading allocates nothing per packet.
#pragma once

#include "ts/mux/frame_cutter.h"
#include "ts/mux/mux_clock.h"
#include "ts/mux/muxy_audio_es.h"
#include "ts/mux/muxy_callbacks.h"
#include "ts/mux/muxy_pat_es.h"
#include "ts/mux/muxy_pmt_es.h"
#include "ts/mux/muxy_video_es.h"

#include <functional>

namespace vemo {

class muxy {
public:
    static constexpr std::size_t max_audio_sources = 10;
    static constexpr std::size_t max_private_sources = 5;
    /// Video frames of this size or more are dropped.
    static constexpr std::size_t video_frame_limit = 2 * 1024 * 1024;

    struct options {
        /// bit/s; at least 100000 are used.
        std::uint32_t target_bitrate = 0;
        std::uint16_t pcr_pid = 0;
        /// Kept within 30 to 90.
        std::int32_t pcr_interval_ms = 90;
        /// At a constant bitrate, packets of their own keep the PCR interval where the frames' packets do
        /// not. They do so whether this is set or not: the slots that the frames reserve for the PCR are
        /// counted in packets of content, and come too seldom when the content is far below the bitrate.
        bool gen_empty_pcr = false;
        /// Idle slots pass without a packet.
        bool drop_null = false;
        bool low_latency = false;
        /// How far the PCR trails the frames' time stamps.
        std::int32_t buffering_ms = 1200;
        /// Video frames get a DTS made from their PTS, even when they have one.
        bool derive_dts = false;
    };

    enum class add_result { added = 0, no_private_room = 1, failed = -1 };

    struct read_result {
        std::size_t packets = 0;
        /// The muxer is not initialised, has been reset, or has drained.
        bool stopped = false;
    };

    /// With an output, the packets go there and the buffer of read_data is not touched.
    explicit muxy(std::shared_ptr<muxy_output> output = nullptr);
    muxy(const muxy&) = delete;

    // Setting up, in muxy.cpp.

    /// A second video source replaces the first.
    add_result add_source(muxy_source_info info);
    void generate_pat(std::uint16_t pmt_pid, std::uint16_t program_number);
    /// Lists the sources added so far. On failure the previous PMT stays.
    bool generate_pmt(std::uint16_t pmt_pid, std::uint16_t pcr_pid);
    /// A finished table in place of a generated one.
    void set_pat(const ts_packet& packet) { m_pat.set_packet(packet); }
    bool set_pmt(byte_view section, std::uint16_t pmt_pid);

    /// Starts the clock from the earliest frame of the source that carries the PCR, so one must be waiting.
    bool init(const options& settings);
    bool is_initialized() const { return m_muxy_init; }
    /// Stops the muxer until the next init. The frames stay. A full reset also gives up those that are being
    /// sent, and the audio and private sources, which must be added again.
    void reset(bool full);

    /// For log lines.
    void set_id(std::string id) { m_id = std::move(id); }
    void set_event_listener(std::shared_ptr<muxy_event_listener> listener)
    {
        m_listener = std::move(listener);
    }
    /// Called when the muxer wants a video or audio frame and has none. It may push one.
    void set_empty_queue_callback(std::function<void()> callback) { m_on_empty_queue = std::move(callback); }
    /// Lets muxing() go on with a frame of either kind, where it would wait for both video and audio.
    void set_option_flag(bool on) { m_mux_with_any_frame = on; }

    std::uint64_t get_resets() const { return m_counters.resets; }
    std::uint64_t get_push_failures() const { return m_counters.push_failures; }
    std::uint64_t get_buffer_overflows() const { return m_counters.buffer_overflows; }
    void reset_counters() { m_counters = {}; }

    // Frames, in muxy_frames.cpp.

    /// False when no source has this index or its queue is full.
    bool push_frame(int source_index, sample_ptr sample);
    /// Queues a finished packet, which is the first 188 bytes of the sample.
    void push_pass_through_packet(sample_ptr sample);
    /// Empties the video and audio queues.
    void flush_samples();
    /// Whether the queue of any source is almost full.
    bool is_full() const;
    /// Loads the next frame of each kind that has none. True when there is enough to go on muxing.
    bool frame_handling(bool drain);

    // Packets, in muxy_muxing.cpp.

    /// Writes up to `count` packets. It may write fewer although more are due, so the owner reads until it
    /// gets none. At a constant bitrate, `drain` sends what is due without waiting for more frames, and stops
    /// at the first slot that has nothing due, where a null packet would go. In low-latency mode, `drain`
    /// lets out the frames that wait for the video's clock, for an owner that knows that the video has
    /// stopped.
    read_result read_data(std::uint8_t* buffer, std::size_t count, bool drain = false);
    /// In low-latency mode: whether audio or private frames wait for a video frame to move the clock.
    bool frames_wait_for_video() const;

    /// The steps of read_data. Each writes one packet at most, to the output or to where set_output_buffer
    /// says.
    read_result muxing(bool drain);
    read_result muxing_low_latency(bool let_out_waiting = false);
    void set_output_buffer(std::uint8_t* buffer) { m_output_buffer = buffer; }

private:
    /// The audio or the private sources, which send one frame at a time between them. The packetizers outlive
    /// a full reset, so that a source that is added again goes on with its continuity counter.
    struct source_group {
        std::vector<muxy_audio_es> packetizers;
        std::size_t count = 0;
        std::size_t current_index = 0;

        void add(muxy_source_info info);
        std::span<muxy_audio_es> sources() { return {packetizers.data(), count}; }
        std::span<const muxy_audio_es> sources() const { return {packetizers.data(), count}; }
        muxy_audio_es& current() { return packetizers[current_index]; }
        bool loaded() const { return current_index < count && packetizers[current_index].pending(); }
        /// Takes the earliest queued frame and makes its source the current one.
        sample_ptr take_earliest(bool use_dts);
        void drop_frames();
    };

    struct counters {
        std::uint64_t resets = 0;
        std::uint64_t push_failures = 0;
        std::uint64_t buffer_overflows = 0;
    };

    struct pcr_state {
        /// 0 until the PMT is generated or the muxer initialised.
        std::uint16_t pid = 0;
        /// The PID that was asked for belongs to no source.
        bool stand_alone = false;
        /// None has been written since init.
        bool first = false;
        std::int64_t last_time = 0;
        std::int64_t interval = 0;
        /// Room for a PCR is reserved twice an interval, counted in packets of all sources.
        std::int64_t packets_per_interval = 0;
        std::int64_t packets_since_slot = 0;
        /// In low-latency mode, what is added to a frame's time to make its PCR.
        std::int64_t offset = 0;
    };

    bool can_init(const options& settings) const;
    bool move_pcr_to_source(std::uint16_t& pcr_pid);
    optional_time earliest_timestamp() const;
    void set_source_timing();
    void start_clock(std::int64_t first_time);
    /// The video or audio source on this PID; null when there is none.
    const muxy_es* find_pcr_carrier(std::uint16_t pid) const;

    media_samples* find_queue(int source_index);
    void load_video_frame();
    void load_audio_frame();
    void load_private_frame();
    sample_ptr take_video_sample();
    sample_ptr take_audio_sample();
    /// Writes the frame's packets into the source's buffer and returns their size.
    std::size_t ts_encaps_frame(const muxy_es& source, const media_sample& sample, frame_cutter::frame frame);
    bool reserve_pcr_slot(const frame_cutter& cutter, bool discontinuity);
    void count_overflow();
    void drop_all_frames();

    bool has_frame() const { return m_video.pending() || m_audio.loaded(); }
    bool can_mux(bool drain) const;
    bool can_mux_now() const;
    bool pcr_source_is_empty() const;
    bool must_pause() const;
    bool send_due_table(std::int64_t time);
    bool send_tables_for_random_access(std::int64_t time);
    void send_pat(std::int64_t time);
    void send_pmt(std::int64_t time);
    bool send_stand_alone_pcr();
    bool send_pass_through_packet();
    bool pcr_interval_passed(std::int64_t time) const;
    probe_result send_if_due(muxy_es& source, std::int64_t time);
    void complete_pcr_slot(ts_packet& packet);
    read_result fill_idle_slot(bool hold, bool drain);
    void send_packet(byte_view packet);
    void write_packet(byte_view packet);

    std::string m_id;
    options m_options;
    bool m_muxy_init = false;
    bool m_mux_with_any_frame = false;
    counters m_counters;

    muxy_pat_es m_pat;
    muxy_pmt_es m_pmt;
    std::uint16_t m_program_number = 0;
    bool m_pmt_copied = false;

    muxy_video_es m_video;
    bool m_video_init = false;
    /// The pending video frame is one at which a decoder can start, and the tables have not gone before it
    /// yet.
    bool m_random_access = false;
    source_group m_audio;
    source_group m_private;
    media_samples m_pass_through;

    mux_clock m_clock;
    pcr_state m_pcr;

    const std::shared_ptr<muxy_output> m_output;
    std::uint8_t* m_output_buffer = nullptr;
    std::shared_ptr<muxy_event_listener> m_listener;
    std::function<void()> m_on_empty_queue;
};

}  // namespace vemo
