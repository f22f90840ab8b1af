/// One elementary frame with its own copy of the bytes. It never changes, so whoever made it and the muxer's
/// queue can share it.
#pragma once

#include "core/common/runtime/buffer_handle.h"
#include "ts/mux/mux_time.h"

#include <memory>

namespace vemo {

class media_sample {
public:
    struct properties {
        int source_index = 0;
        /// Only the low 33 bits count.
        optional_time pts;
        optional_time dts;
        /// The times steer the muxer, but are not written into the PES header.
        bool omit_timestamps = false;
        /// The producer raises this number to mark a discontinuity.
        std::uint32_t generation = 0;
    };

    media_sample(byte_view frame, const properties& values)
        : m_frame(buffer_handle::copy_of(frame)), m_values(values)
    {
        if (m_values.pts) m_values.pts = wrap_time(*m_values.pts);
        if (m_values.dts) m_values.dts = wrap_time(*m_values.dts);
    }

    byte_view data() const { return m_frame.bytes(); }
    std::size_t size() const { return m_frame.size(); }
    int source_index() const { return m_values.source_index; }
    optional_time pts() const { return m_values.pts; }
    optional_time dts() const { return m_values.dts; }
    /// The DTS, or the PTS of a frame that has none.
    optional_time decoding_time() const { return m_values.dts ? m_values.dts : m_values.pts; }
    bool omit_timestamps() const { return m_values.omit_timestamps; }
    std::uint32_t generation() const { return m_values.generation; }

private:
    buffer_handle m_frame;
    properties m_values;
};

using sample_ptr = std::shared_ptr<const media_sample>;

}  // namespace vemo
