#pragma once

#include "core/common/runtime/scaled_clock.h"

#include <optional>

namespace vemo {

/// Holds the new data of an upload to a bitrate, averaged since the last restart.
/// Owned by the file source, and used as that is.
class upload_pacer {
public:
    void set_bitrate(std::uint64_t bits_per_second)
    {
        m_bytes_per_ms = static_cast<double>(bits_per_second) / 8000;
        restart();
    }

    /// Forgets both credit and debt. Time counts again from the next `has_budget`.
    void restart()
    {
        m_start_ms.reset();
        m_bytes_sent = 0;
    }

    bool has_budget()
    {
        const std::int64_t now = m_clock.now();
        if (!m_start_ms) m_start_ms = now;
        return m_bytes_sent < static_cast<double>(now - *m_start_ms) * m_bytes_per_ms;
    }

    void count(std::uint32_t bytes) { m_bytes_sent += bytes; }

private:
    scaled_clock m_clock;
    std::optional<std::int64_t> m_start_ms;
    double m_bytes_per_ms = 0;
    double m_bytes_sent = 0;
};

}  // namespace vemo
