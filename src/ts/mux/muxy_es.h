/// One source of a muxer: its queue of frames, and the packets of the frame that is being sent, which it
/// hands out with the source's continuity counter. The derived classes say when the next packet is due.
///
/// Owned by the muxer and used on its thread.
#pragma once

#include "ts/mux/media_samples.h"
#include "ts/mux/muxy_source_info.h"

namespace vemo {

enum class probe_result {
    none,
    /// The next packet is due.
    found,
    /// The frame's time is out of the mux clock's reach.
    reset,
    /// The frame waits for the mux clock, which only another frame will move.
    wait,
};

const char* probe_result_text(probe_result result);

class muxy_es {
public:
    explicit muxy_es(int queue_number) : m_queue(std::make_unique<media_samples>(queue_number)) {}
    muxy_es(muxy_es&&) = default;
    virtual ~muxy_es() = default;

    const muxy_source_info& info() const { return m_info; }
    std::uint16_t pid() const { return m_info.pid; }
    media_samples& queue() const { return *m_queue; }
    void set_id(const std::string& id);
    /// With low-latency timing a frame goes out in one burst. `delay_limit` is in ticks.
    void set_timing(bool low_latency, std::int64_t delay_limit);

    /// The room for the packets of the next frame. It may be written while no frame is pending.
    byte_span buffer() const { return {m_buffer.get(), m_capacity}; }
    /// Whether the stream jumps at this frame. Asked once for each frame, before it is started.
    bool take_discontinuity(const media_sample& sample);
    bool discontinuity_pending() const { return m_discontinuity_pending; }

    /// Whether packets of a frame are still to be handed out.
    bool pending() const { return m_position < m_length; }
    /// The DTS of the newest video frame, or the PTS of any other.
    optional_time frame_time() const { return m_frame_time; }
    /// The counter of the last packet that was handed out.
    unsigned continuity_counter() const { return m_continuity_counter; }

    virtual probe_result probe_buffer(std::int64_t mux_time) = 0;
    /// Copies the next packet of the pending frame. True when it was the last.
    virtual bool get_packet(ts_packet& packet);
    /// Gives up the pending frame, if any. The next one is marked as a discontinuity.
    virtual void drop_frame();

protected:
    /// Replaces the buffer, whose content is lost.
    void allocate_buffer(std::size_t capacity);
    /// The first `length` bytes of the buffer become the pending frame.
    void begin_frame(std::size_t length, optional_time time);

    muxy_source_info m_info;
    std::string m_id;
    bool m_low_latency = false;
    std::int64_t m_delay_limit = 2 * ticks_per_second;
    optional_time m_frame_time;

private:
    std::unique_ptr<media_samples> m_queue;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_length = 0;
    std::size_t m_position = 0;
    unsigned m_continuity_counter = 0;
    bool m_discontinuity_pending = false;
    std::uint32_t m_highest_generation = 0;
};

}  // namespace vemo
