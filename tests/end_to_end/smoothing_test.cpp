// Pacing by the PCR, as the server sees it.

#include "end_to_end/host.h"
#include "support/ts_builders.h"
#include "support/wait.h"

#include <algorithm>

namespace vemo::test {
namespace {

/// One unit of a 4 Mbit/s stream lasts this long, and 76 of them last 200 ms.
constexpr rig::duration unit_time = 2632us;
constexpr std::size_t units_per_burst = 76;
constexpr std::int64_t pcr_wrap = std::int64_t{1} << 33;

std::int64_t ticks_of(std::size_t units)
{
    // Multiplying before converting rounds only once: a unit lasts 236.88 ticks, so 100 of them
    // give 23688, not 100 rounded steps of 237.
    return rig::to_90khz(unit_time * units);
}

/// A constant 4 Mbit/s with a PCR in every eighth unit.
rig::bytes stream_from(std::int64_t first_pcr, std::size_t bursts)
{
    const std::size_t units = bursts * units_per_burst;
    rig::bytes stream = rig::synthetic_stream(units, static_cast<std::uint32_t>(first_pcr));
    // Each packet overwrites the start of its unit, so the stream keeps its length. The modulo
    // wraps the PCR: starting 100 units before the wrap, unit 96 is still below it and unit 104 is
    // near 948.
    for (std::size_t unit = 0; unit < units; unit += 8)
        std::ranges::copy(pcr_packet(33, (first_pcr + ticks_of(unit)) % pcr_wrap),
                          &stream[unit * rig::unit_size]);
    return stream;
}

// The stream must be a whole number of bursts, as stream_from makes it, since first() and
// subspan() must not reach past the end. A failed assertion leaves only this function, not the
// test.
void send_in_bursts(const host& sender, rig::byte_view stream)
{
    constexpr std::size_t burst_size = units_per_burst * rig::unit_size;
    rig::time_point due = rig::clock::now();
    for (; !stream.empty(); stream = stream.subspan(burst_size), due += unit_time * units_per_burst) {
        // Due times add up from the start, so one late burst does not delay those after it.
        std::this_thread::sleep_until(due);
        ASSERT_EQ(sender.send(stream.first(burst_size), {.bitrate = 0}), VEMO_OK);
    }
}

template <class T>
T median(std::vector<T> values)
{
    // Sorts a copy, so the caller keeps its order. For an empty vector at() throws.
    std::ranges::sort(values);
    return values.at(values.size() / 2);
}

/// A crowded machine holds single packets up, so this judges typical values only: the step of the time
/// stamps, and how long half a burst takes to arrive. Unpaced, that would be next to no time or a whole
/// pause.
void expect_even_pace(const rig::recording& seen, std::size_t first_unit)
{
    const std::vector<rig::packet_record>& packets = seen.session().packets;
    std::vector<std::int64_t> steps;
    // The mask keeps the step right when the time stamp wraps: from 2^31 - 100 to 137 it gives
    // 237.
    for (std::size_t i = first_unit + 1; i < packets.size(); ++i)
        steps.push_back((packets[i].timestamp - packets[i - 1].timestamp) & 0x7fffffff);
    EXPECT_NEAR(median(steps), ticks_of(1), 2);

    std::vector<rig::time_point> arrivals;
    for (const rig::datagram_record& datagram : seen.datagrams)
        if (datagram.type() == rig::packet_type::media) arrivals.push_back(datagram.time);
    constexpr std::size_t half_burst = units_per_burst / 2;
    std::vector<double> gaps_ms;
    // Paced, 38 units take 100 ms, or 2.63 ms each. Unpaced, arrivals 38 apart share a burst, near
    // 0 ms each, or straddle a pause, 200 / 38 = 5.3 ms each. The tolerance of 0.8 excludes both.
    for (std::size_t i = first_unit + half_burst; i < arrivals.size(); ++i)
        gaps_ms.push_back((arrivals[i] - arrivals[i - half_burst]) / 1.0ms / half_burst);
    EXPECT_NEAR(median(gaps_ms), unit_time / 1.0ms, 0.8);
}

TEST(smoothing, a_bursty_stream_leaves_unchanged_and_evenly)
{
    rig::receiver server;
    host sender(server.local());
    sender.config.smoothing_latency = 500;
    const rig::bytes stream = stream_from(90'000, 15);
    ASSERT_EQ(sender.open(), VEMO_OK);

    send_in_bursts(sender, stream);
    ASSERT_TRUE(arrives(server, stream));
    expect_even_pace(server.recorded(), 2 * units_per_burst);
}

TEST(smoothing, goes_on_across_a_wrap_and_jumps_of_the_pcr)
{
    rig::receiver server;
    host sender(server.local());
    sender.config.smoothing_latency = 500;
    // The wrap falls at unit 100. The PCR then leaps ahead to one hour at unit 228, and back to
    // one minute at unit 456.
    const rig::bytes stream = join({stream_from(pcr_wrap - ticks_of(100), 3), stream_from(3600 * 90'000, 3),
                                    stream_from(60 * 90'000, 9)});
    ASSERT_EQ(sender.open(), VEMO_OK);

    send_in_bursts(sender, stream);
    ASSERT_TRUE(arrives(server, stream));
    // Judging starts at unit 532, one burst after the last jump.
    expect_even_pace(server.recorded(), 7 * units_per_burst);
}

TEST(smoothing, a_stream_without_a_pcr_still_arrives)
{
    rig::receiver server;
    host sender(server.local());
    sender.config.smoothing_latency = 100;
    const rig::bytes stream = rig::synthetic_stream(50);
    ASSERT_EQ(sender.open(), VEMO_OK);

    ASSERT_EQ(sender.send(stream), VEMO_OK);
    // Without a PCR there is no pace to expect, so only delivery is checked.
    EXPECT_TRUE(arrives(server, stream));
}

TEST(smoothing, survives_losing_the_server_in_mid_send_and_closes_with_a_full_buffer)
{
    rig::receiver server(receiver_options_for(VEMO_CIPHER_AES128));
    host sender(server.local());
    sender.config.smoothing_latency = 200;
    sender.config.timeout = 2000;
    sender.use_cipher(VEMO_CIPHER_AES128);
    ASSERT_EQ(sender.open(), VEMO_OK);

    // The host sends on whatever happens, so the smoother is busy each time that the session ends.
    std::atomic<int> failed_sends = 0;
    std::jthread feeder([&](const std::stop_token& stop) {
        const rig::time_point start = rig::clock::now();
        rig::bytes unit = rig::synthetic_stream(1);
        for (; !stop.stop_requested(); std::this_thread::sleep_for(unit_time)) {
            std::ranges::copy(pcr_packet(33, rig::to_90khz(rig::clock::now() - start)), unit.begin());
            if (sender.send_unit(unit) != VEMO_OK) ++failed_sends;
        }
    });
    std::size_t sessions = 0;
    const auto flows_in_a_new_session = [&] {
        return server.wait_until([&](const rig::recording& seen) {
            // The count is compared first: before any session both sides are 0, and the wait goes
            // on without asking for session().
            if (seen.sessions.size() == sessions || seen.session().delivered < 100) return false;
            sessions = seen.sessions.size();
            return true;
        });
    };

    ASSERT_TRUE(flows_in_a_new_session());
    server.send(rig::make_disconnect(rig::disconnect_reason::stopped));
    ASSERT_TRUE(flows_in_a_new_session());
    server.restart();
    ASSERT_TRUE(flows_in_a_new_session());

    // Assigning an empty jthread stops and joins the feeder, so no send overlaps the close and
    // failed_sends is final.
    feeder = {};
    sender.close();
    EXPECT_GE(failed_sends, 2);
    EXPECT_EQ(server.session().malformed, 0u);
}

}  // namespace
}  // namespace vemo::test
