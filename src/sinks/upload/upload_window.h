#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace vemo {

/// Keeps an upload from running too far ahead of what the server has confirmed.
/// A member of the upload sink; every call is made under the sink mutex.
class upload_window {
public:
    static constexpr std::uint64_t max_size = 900'000;

    /// Four fifths of what the server can take within the latency. 0 is no limit.
    void set_capacity(std::uint64_t packets)
    {
        m_size = static_cast<std::uint32_t>(std::min(packets * 8 / 10, max_size));
    }

    std::uint32_t size() const { return m_size; }
    std::uint32_t last_good() const { return m_last_good; }

    /// False, and no change, for a number that is not ahead of the last one.
    bool confirm(std::uint32_t sequence)
    {
        if (sequence <= m_last_good) return false;
        m_last_good = sequence;
        m_stalled = false;
        return true;
    }

    /// The window starts at the first packet that is offered.
    bool admits(std::uint32_t sequence)
    {
        if (!m_offered) m_last_good = sequence;
        m_offered = sequence;
        return !is_full();
    }

    /// To be asked once for each report of the server. A report that confirms nothing new normally changes
    /// nothing. But if a whole window is lost, as in an outage, the server knows of no gap, since no later
    /// packet came, and both sides would wait for ever. So once the window has stayed full from one report to
    /// the next, this names its newest packet, whose resend shows the gap; and again at each report after,
    /// in case the resend is lost too.
    std::optional<std::uint32_t> packet_to_probe_with()
    {
        const bool full = is_full();
        if (!std::exchange(m_stalled, full) || !full) return std::nullopt;
        return *m_offered - 1;
    }

private:
    bool is_full() const { return m_size != 0 && m_offered >= std::uint64_t{m_last_good} + m_size; }

    std::uint32_t m_size = 0;
    std::uint32_t m_last_good = 0;
    std::optional<std::uint32_t> m_offered;  ///< The newest packet that asked to be sent.
    bool m_stalled = false;
};

}  // namespace vemo
