#pragma once

#include <cstdint>
#include <optional>

#include "core/common/runtime/windowed_max.h"

namespace vemo {

/// The difference of two 90 kHz times that wrap at 31 bits.
constexpr std::int32_t difference_31(std::uint32_t later, std::uint32_t earlier)
{
    return static_cast<std::int32_t>((later - earlier) << 1) >> 1;
}

/// Maps the 31-bit, 90 kHz time stamps of a received stream onto the local clock. The offset between the two
/// follows the packets that arrived earliest, since those were delayed least.
/// Owned by a dejitter_clock; takes no lock.
class clock_source {
public:
    class listener {
    public:
        /// The offset has settled: once, and once more after each reset.
        virtual void on_clock_in_sync() = 0;

    protected:
        ~listener() = default;
    };

    struct reading {
        std::uint32_t stream_time = 0;
        std::int64_t local_time = 0;
    };

    explicit clock_source(listener& owner);
    ~clock_source();

    /// Takes the time stamp of a packet that has just arrived.
    reading put(std::uint32_t timestamp);
    reading now() const;
    /// Forgets the mapping, because the stream's clock is no longer the one it was.
    void reset();
    bool in_sync() const { return m_in_sync; }

private:
    static constexpr int intervals_in_window = 512;

    void update_clock_offset(std::int32_t sample);
    reading at(std::int64_t local_time) const;

    listener& m_listener;
    windowed_max<std::int32_t> m_intervals{intervals_in_window};
    std::optional<std::int32_t> m_max_offset;  ///< The largest sample of the running interval.
    std::optional<std::int64_t> m_last_update;
    std::int64_t m_offset64 = 0;  ///< Stream time minus local time, with 24 fraction bits.
    bool m_in_sync = false;
};

}  // namespace vemo
