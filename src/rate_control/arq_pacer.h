#pragma once

#include <cstdint>
#include <optional>

namespace vemo {

/// Spaces resends according to a policy's ARQ rate: a resend may leave only while the smoothed gap between
/// resends and the packets before them is long enough. A member of the limiter, used under the same lock.
class arq_pacer {
public:
    /// Why a resend has to wait, in seconds.
    struct refusal {
        double gap;
        double min_gap;
        double average_gap;
    };

    explicit arq_pacer(std::uint32_t max_packet_rate) : m_max_packet_rate(max_packet_rate) {}

    /// Nothing when the resend may leave.
    std::optional<refusal> test_resend(std::int64_t now_us, int arq_rate);

    /// Call for every packet that leaves, resend or not.
    void note_grant(std::int64_t now_us) { m_last_grant_us = now_us; }

private:
    const std::uint32_t m_max_packet_rate;
    std::optional<std::int64_t> m_last_grant_us;
    std::optional<double> m_previous_gap;
    double m_average_gap = 0;
};

}  // namespace vemo
