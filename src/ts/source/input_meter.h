#pragma once

#include <cstddef>
#include <optional>

#include "ts/source/source_stats.h"

namespace vemo {

/// Counts what enters a source, and turns the counts into rates at most once a second.
/// Owned by the transport-stream source; every call is made under its send mutex.
class input_meter {
public:
    void count_packet(std::size_t bytes)
    {
        ++m_counts.packets;
        m_counts.bytes += bytes;
    }
    void set_sender_is_local(bool local) { m_sender_is_local = local; }
    void count_payload(std::size_t bytes)
    {
        (m_sender_is_local ? m_counts.local_sender_bytes : m_counts.remote_sender_bytes) += bytes;
    }

    /// Begins the first interval, unless one is running.
    void start_interval();
    bool update_is_due() const;
    /// Ends the interval. `totals` brings the counts that are kept elsewhere; the rest is filled in here.
    void update(source_stats totals);
    const source_stats& last() const { return m_last; }
    void reset();

private:
    source_stats::input_stats m_counts;
    source_stats m_last;
    std::optional<std::int64_t> m_interval_start_ms;
    bool m_sender_is_local = false;
};

}  // namespace vemo
