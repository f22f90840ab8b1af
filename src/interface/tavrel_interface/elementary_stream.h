/// The muxer and the packet aggregator of one stream index: frames go in, and datagram payloads come out.
///
/// What is due goes out with the host's calls. A timer on the stream's event loop sends what no later call
/// would: a unit that has waited its time, and audio that waits for a video frame when the video has
/// stopped. It sends the way the last call did.
///
/// The stream handle owns it, through a shared_ptr. One host thread at a time feeds it; the mutex keeps the
/// timer apart from that thread, and is held while a payload is sent.
#pragma once

#include <functional>
#include <mutex>

#include "core/common/runtime/asio.h"
#include "interface/tavrel_interface/packet_aggregator.h"
#include "ts/mux/muxy.h"
#include "vemo.h"

namespace vemo {

class elementary_stream : public std::enable_shared_from_this<elementary_stream> {
public:
    /// The source indexes of the samples.
    enum source { video = 0, audio = 1, scte35 = 2 };

    struct options {
        vemo_elementary_params sources{};
        std::int32_t max_bitrate = 0;
        std::int32_t buffering_ms = 0;
        /// The event loop of the timer. Without one, only the calls send.
        std::shared_ptr<io_context> io;
    };

    /// The exported function that a call is made for.
    struct caller {
        const char* function;
        /// Set for the multiplexed functions.
        std::optional<int> stream_index;
        /// Sends one payload. It may be called on the event loop's thread, until close().
        std::function<vemo_result(byte_view)> send;
    };

    /// The error line of a source that the muxer refuses names `function`.
    elementary_stream(const options& settings, const char* function);

    /// Queues the frame and sends what is due. The result is that of the last send, and the first one that is
    /// refused ends the call; its payload is then kept for the next.
    vemo_result send_frame(const sample_ptr& frame, const caller& from);
    /// Sends all that is due, and does not wait for the last payload to fill.
    vemo_result drain(const caller& from);
    /// Sends all that the muxer holds, waiting audio included, and nothing after that.
    void close();

private:
    struct progress {
        std::size_t packets = 0;
        vemo_result result = VEMO_OK;
    };

    /// When the video's last frame came, and how far apart its frames are.
    class video_pace {
    public:
        video_pace();
        void note(const media_sample& frame, std::int64_t now_ms);
        /// From when on the video counts as stopped; none before its first frame.
        std::optional<std::int64_t> stopped_at_ms() const;

    private:
        std::optional<std::int64_t> m_last_arrival_ms;
        optional_time m_last_time;
        /// Until a step is seen, the longest that counts.
        std::int64_t m_step_ms;
    };

    bool push(const sample_ptr& frame, const caller& from);
    void start_muxer(const caller& from);
    /// Sends what the muxer has due, and the frames that wait for the video's clock too if `let_out_waiting`.
    progress send_packets(const caller& from, std::int64_t now_ms, bool let_out_waiting);
    /// Sends what the muxer has due, and lets the frames that wait for the video's clock out only once the
    /// video's pace says that it has stopped by `now_ms`.
    progress send_packets_by_video_pace(const caller& from, std::int64_t now_ms);
    vemo_result send_unit(const caller& from);
    void note_arrival(const media_sample& frame, std::int64_t now_ms);
    bool video_has_stopped(std::int64_t now_ms) const;

    void on_timer();
    /// Arms the timer for the next time that something is due without a call, unless it is armed for sooner.
    void schedule(std::int64_t now_ms);
    std::optional<std::int64_t> next_deadline_ms() const;

    std::mutex m_mutex;
    muxy m_muxer;
    muxy::options m_muxer_options;
    /// The source that carries the PCR. Its first frame starts the muxer.
    source m_clock_source;
    packet_aggregator m_aggregator;
    video_pace m_video_pace;

    /// The route of the last call, which the timer takes too.
    std::optional<caller> m_caller;
    bool m_closed = false;
    /// Declared before the timer, which must go first.
    const std::shared_ptr<io_context> m_io;
    std::optional<timer> m_timer;
    /// When the pending wait ends; none without one.
    std::optional<std::int64_t> m_armed_ms;
};

}  // namespace vemo
