/// Collects a muxer's packets into the payload of one datagram. The muxer writes straight into it.
/// Owned by an elementary_stream, and used under its mutex. Times are the clock's, in milliseconds.
#pragma once

#include <optional>

#include "ts/toolkit/ts_packet.h"

namespace vemo {

class packet_aggregator {
public:
    /// A unit waits no longer than this for its datagram to fill.
    static constexpr std::int64_t max_age_ms = 100;

    /// The room behind the bytes that are held.
    byte_span append_target() { return byte_span(m_unit).subspan(m_size); }

    /// Keeps `size` bytes that were written to append_target().
    void commit(std::size_t size, std::int64_t now_ms)
    {
        if (m_size == 0) m_first_packet_ms = now_ms;
        m_size += size;
    }

    /// Whether the unit is full, or its first packet has waited long enough.
    bool ready(std::int64_t now_ms) const
    {
        return m_size == m_unit.size() || (m_size > 0 && now_ms - m_first_packet_ms > max_age_ms);
    }
    /// When a unit that does not fill becomes ready; none while nothing is held.
    std::optional<std::int64_t> ready_at_ms() const
    {
        return m_size > 0 ? std::optional(m_first_packet_ms + max_age_ms + 1) : std::nullopt;
    }
    byte_view unit() const { return byte_view(m_unit).first(m_size); }
    void clear() { m_size = 0; }

private:
    std::array<std::uint8_t, ts_datagram_size> m_unit{};
    std::size_t m_size = 0;
    std::int64_t m_first_packet_ms = 0;
};

}  // namespace vemo
