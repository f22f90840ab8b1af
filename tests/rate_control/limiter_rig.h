#pragma once

#include <optional>

#include "rate_control/limiter.h"
#include "support/manual_clock.h"

namespace vemo::test {

inline limiter::options live_options()
{
    return {.id = "cam1",
            .max_packet_rate = 2000,
            .initial_bitrate = 8'000'000,
            .live = true,
            .max_bitrate = 20'000'000,
            .overhead = 20,
            .encoder_driven = true};
}

/// Starts at `limit` packets a second.
inline limiter::options upload_options(std::uint64_t limit = 1000)
{
    return {.id = "upload",
            .max_packet_rate = 10'000,
            .initial_bitrate = limit * 11'696,
            .max_bitrate = 1'000'000'000};
}

/// What happens between two reports. By default the stream uses its whole limit on a clean path.
struct news {
    int ms = 1000;
    std::optional<std::uint32_t> flow;
    std::optional<std::uint64_t> send_bitrate;
    int sent_packets = 1;
    std::optional<std::uint32_t> bitrate;
    int packets = 1000;
    std::uint32_t packet_rate = 500;
    int dropped = 0;
    int lost = 0;
    int almost_dropped = 0;
    int fec_packets = 0;
    int resent = 0;
    int rtt = 50;
    std::uint32_t jitter = 0;
    std::uint32_t average_jitter = 0;
    std::int16_t jitter_ratio = 0;
    bool force = false;
    congestion_report external{};
};

/// A limiter on a frozen clock, with its sink and its receiver played by the test.
class limiter_rig : public limit_listener {
public:
    explicit limiter_rig(const limiter::options& options) : limits(options) { limits.set_listener(this); }

    /// Returns the congestion as the update left it.
    congestion_report report(const news& what = {})
    {
        const std::uint64_t send_bitrate = what.send_bitrate.value_or(limits.get_bitrate_limit());
        limits.count_sent({.bytes = static_cast<int>((send_bitrate * what.ms + 7999) / 8000)});
        for (int i = 1; i < what.sent_packets; ++i) limits.count_sent({});
        clock.advance(what.ms * 1ms);

        receiver_stats_block& network = m_received.network;
        network.recv += what.packets;
        network.dropped += what.dropped;
        network.receive_time += what.ms * 90;
        network.bitrate = what.bitrate.value_or(limits.get_bitrate_limit());
        network.packet_rate = what.packet_rate;
        network.jitter = what.jitter;
        network.average_jitter = what.average_jitter;
        network.jitter_ratio = what.jitter_ratio;
        m_received.arq.lost += what.lost;
        m_received.arq.almost_dropped = what.almost_dropped;
        m_received.fec.fec_packets += what.fec_packets;

        congestion_report congestion = what.external;
        limits.update({.flow = what.flow.value_or(limits.expected_flow()),
                       .received = m_received,
                       .resent = what.resent,
                       .rtt_ms = what.rtt,
                       .latency_ms = 1000,
                       .force = what.force},
                      congestion);
        return congestion;
    }

    /// How many such packets are granted in a row, up to 1000.
    int drain(const limiter::packet& packet, int weight = 1)
    {
        int granted = 0;
        while (granted < 1000 && limits.can_send(packet, weight) == limiter::admission::granted) ++granted;
        return granted;
    }

    void on_limit_updated(std::uint64_t new_bitrate, int& new_overhead, bool drops) override
    {
        ++updates;
        bitrate = new_bitrate;
        overhead = new_overhead = std::min(new_overhead, max_overhead);
        had_drops = drops;
    }

    manual_clock clock;
    limiter limits;
    int max_overhead = 1000;

    // What the listener was told.
    int updates = 0;
    std::uint64_t bitrate = 0;
    int overhead = -1;
    bool had_drops = false;

private:
    receiver_report m_received;
};

/// Changes the options for one row of a table.
using tweak = void (*)(limiter::options&);

inline limiter::options tweaked(limiter::options options, tweak change)
{
    if (change) change(options);
    return options;
}

}  // namespace vemo::test
