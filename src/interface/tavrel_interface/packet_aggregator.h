/// Collects a muxer's packets into the payload of one datagram. The muxer writes straight into it.
/// Owned by an elementary_stream, and used by the thread that feeds that stream.
#pragma once

#include "core/common/runtime/clock.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {

class packet_aggregator {
public:
    /// The room behind the bytes that are held.
    byte_span append_target() { return byte_span(m_unit).subspan(m_size); }

    /// Keeps `size` bytes that were written to append_target().
    void commit(std::size_t size)
    {
        if (m_size == 0) m_first_packet_ms = now_ms();
        m_size += size;
    }

    /// Whether the unit is full, or its first packet has waited long enough.
    bool ready() const
    {
        return m_size == m_unit.size() || (m_size > 0 && now_ms() - m_first_packet_ms > max_age_ms);
    }
    byte_view unit() const { return byte_view(m_unit).first(m_size); }
    void clear() { m_size = 0; }

private:
    static constexpr std::int64_t max_age_ms = 100;

    std::array<std::uint8_t, ts_datagram_size> m_unit{};
    std::size_t m_size = 0;
    std::int64_t m_first_packet_ms = 0;
};

}  // namespace vemo
