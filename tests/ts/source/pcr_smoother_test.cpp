/*
 * Feeds numbered buffers to a pcr_smoother and checks when, in which order and with which skip
 * flag they come out. The fixture is the smoother's output as well: put labels each buffer with
 * next_index, run_for moves the manual clock and calls work, and on_output_packet records the
 * label and the time. Since labels count up from zero, comparing them with positions reveals loss,
 * repetition and reordering. Two tests in between try pcr_follower and find_pcr on their own, and
 * the last one lets the smoother use its own thread.
 */
#include "ts/source/pcr_smoother.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/ts_builders.h"
#include "support/wait.h"

namespace vemo::test {
namespace {

/// A datagram at 4 Mbit/s lasts about this long.
constexpr std::int64_t buffer_ticks = 237;

class pacing : public testing::Test, protected packet_output {
protected:
    struct released {
        int index;
        std::int64_t time;  ///< Ticks since the start.
        bool skipped;
    };

    void make(pcr_smoother::options settings)
    {
        settings.own_thread = false;
        // The base is protected, so the conversion has to happen here; inside emplace it would not
        // be accessible.
        smoother.emplace(static_cast<packet_output&>(*this), settings);
    }

    /// Seven packets, with the PCR, if any, in packet number `place`.
    bool put(std::optional<std::int64_t> pcr = {}, std::size_t place = 0, unsigned pid = 33)
    {
        bytes data(7 * 188);
        if (pcr) std::ranges::copy(pcr_packet(pid, static_cast<std::uint64_t>(*pcr)), &data[place * 188]);
        // The index moves on even if the smoother refuses the buffer, so a test that expects a
        // refusal has to take it back.
        return smoother->put(buffer_handle::copy_of(data), {.labels = {.extra = next_index++}});
    }

    /// A constant-rate stream with a PCR in every eighth buffer, each time in another of its packets.
    void put_steadily(int count, std::int64_t first_pcr = 0)
    {
        while (count-- > 0) {
            // The PCR packet sits at 0, 3, 6, 2 and so on, and its value includes the share of the
            // buffer before it. Buffer 8 has it in packet 3, at 8 * 237 + 3 * 237 / 7 = 1997
            // ticks. The remainder below keeps it within 33 bits.
            const int place = next_index / 8 * 3 % 7;
            const std::int64_t pcr = first_pcr + next_index * buffer_ticks + place * buffer_ticks / 7;
            ASSERT_TRUE(put(next_index % 8 == 0 ? std::optional(pcr % (1ll << 33)) : std::nullopt,
                            static_cast<std::size_t>(place)));
        }
    }

    void run_for(clock::duration span)
    {
        for (; span > 0us; span -= 100us) {
            time.advance(100us);
            // Works until nothing is left to do at this instant, with a limit so that a smoother
            // that always reports work cannot hang the test.
            for (int round = 0; round < 8 && smoother->work(); ++round) {
            }
        }
    }

    void expect_all_in_order(std::size_t at_least)
    {
        // The newest buffers may still be held back, so the tests name a minimum and not an exact
        // number.
        ASSERT_GE(output.size(), at_least);
        for (std::size_t i = 0; i < output.size(); ++i) {
            ASSERT_EQ(output[i].index, static_cast<int>(i));
            ASSERT_FALSE(output[i].skipped) << i;
        }
    }

    void on_output_packet(bool skip, buffer_handle, std::uint32_t, packet_labels labels) override
    {
        output.push_back({labels.extra, now_90khz() - start, skip});
        // Atomic because the gated test polls it while the smoother's thread writes. The vector
        // itself is read after that thread has stopped.
        ++output_count;
    }

    manual_clock time;
    // Must come after the clock, which has to be in place when the start is read. The smoother is
    // last, so it goes first and never outlives what it writes to.
    const std::int64_t start = now_90khz();
    int next_index = 0;
    std::vector<released> output;
    std::atomic<int> output_count = 0;
    std::optional<pcr_smoother> smoother;
};

TEST_F(pacing, bursts_leave_evenly_and_a_latency_late)
{
    make({.latency_ms = 500});
    for (int burst = 0; burst < 15; ++burst) {
        // 76 buffers of 237 ticks are 200 ms of stream, handed over at once and followed by 200 ms
        // of running time.
        put_steadily(76);
        run_for(76 * buffer_ticks * 1'000'000us / 90'000);
    }
    expect_all_in_order(900);

    // The first burst plays at once, and the offset settles with the second.
    for (std::size_t i = 160; i < output.size(); ++i)
        ASSERT_NEAR(static_cast<double>(output[i].time - output[i - 1].time), buffer_ticks, 40) << i;
    // The end of a burst is what arrives soonest after its PCR time.
    EXPECT_NEAR(static_cast<double>(output[6 * 76 - 4].time - 5 * 76 * buffer_ticks), 500 * 90, 500);
}

TEST_F(pacing, carries_on_across_a_wrap_and_a_jump_of_the_pcr)
{
    const log_capture log(log_level::info);
    make({.latency_ms = 100});
    for (int i = 0; i < 400; ++i) {
        // The PCR wraps at buffer 100. Its base changes at 250, which shows at 256, the next
        // buffer with a PCR.
        put_steadily(1, i < 250 ? (1ll << 33) - 100 * buffer_ticks : 10'000'000);
        run_for(2600us);
    }
    EXPECT_EQ(log.count("pcr error"), 2);
    expect_all_in_order(350);
    for (std::size_t i = 20; i < output.size(); ++i)
        EXPECT_NEAR(static_cast<double>(output[i].time) - static_cast<double>(i) * 234, 100 * 90, 2500) << i;
}

TEST(pcr_follower, tells_jumps_from_progress_and_waits_before_it_changes_pid)
{
    using enum pcr_follower::verdict;
    // One follower takes all the steps, so each depends on those before. A step of 359,999 ticks
    // is progress but 360,000 is a jump, as is standing still or going back. Another PID takes
    // over after more than 36,000 ticks of steady progress: 0 to 36,000 is not enough, while
    // 50,000 to 86,001 is.
    const std::tuple<std::uint16_t, std::int64_t, pcr_follower::verdict> steps[] = {
        {33, 1000, continues},  {33, 360'999, continues}, {33, 720'999, jumped},     {33, 720'999, jumped},
        {33, 720'998, jumped},  {34, 0, foreign},         {34, 36'000, foreign},     {33, 721'000, continues},
        {34, 900'000, foreign}, {34, 50'000, foreign},    {34, 86'001, pid_changed}, {34, 86'002, continues},
        {33, 722'000, foreign},
    };
    pcr_follower follower;
    for (const auto& [pid, pcr, verdict] : steps)
        EXPECT_EQ(follower.follow({.pid = pid, .pcr = pcr}), verdict) << pid << ' ' << pcr;
}

TEST(find_pcr, reads_whole_packets_of_the_wanted_pid_only)
{
    const bytes datagram = rtp_packet(1, 2, join({pcr_packet(33, 5), pcr_packet(34, 6)}));
    EXPECT_EQ(find_pcr(datagram, 0).value().pcr, 5);
    // The second packet begins after 12 bytes of RTP header and one packet of 188. PID 0 in the
    // line above accepts the first PCR of any PID.
    EXPECT_EQ(find_pcr(datagram, 34).value().offset, 200u);
    EXPECT_FALSE(find_pcr(byte_view(pcr_packet(33, 5)).first(187), 0));
}

TEST_F(pacing, a_stream_whose_pcr_moves_to_another_pid_comes_out_whole)
{
    make({.latency_ms = 600});
    for (int i = 0; i < 200; ++i) {
        // At 900 ticks a buffer, the new PID needs 41 buffers, about 410 ms, before it is
        // accepted. The latency of 600 ms outlasts that.
        ASSERT_TRUE(i < 50 ? put(900 * i) : put(5'000'000 + 900 * i, 0, 34));
        run_for(10ms);
    }
    run_for(600ms);
    expect_all_in_order(200);
}

TEST_F(pacing, refuses_buffers_while_fifteen_runs_wait_and_loses_none_that_it_took)
{
    const log_capture log(log_level::error);
    make({.latency_ms = 100});
    // A PCR that does not advance counts as a jump, so each of these begins a run of its own.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(put(1000));
    EXPECT_FALSE(put(1000));
    EXPECT_TRUE(log.contains("PCR jump, no room for new continuity"));
    --next_index;

    run_for(1500ms);
    // These make a run that ends before it has seen a PCR.
    ASSERT_TRUE(put() && put());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(10 + 900 * i));
    run_for(500ms);
    expect_all_in_order(20);
}

TEST_F(pacing, a_block_of_implausible_rate_is_played_at_the_fallback_rate)
{
    make({.latency_ms = 100});
    put(1000);
    for (int i = 0; i < 98; ++i) put();
    put(1001);
    run_for(200ms);
    expect_all_in_order(100);
    // A PCR that gains one tick over 99 buffers gives no usable rate. At 40 Mbit/s a buffer of
    // 1316 bytes lasts 23.7 ticks, so the hundred take about 2,368.
    EXPECT_NEAR(static_cast<double>(output.back().time - output.front().time), 100 * 1316 * 720 / 40'000, 50);
}

TEST_F(pacing, drops_what_is_more_than_two_seconds_late)
{
    const log_capture log(log_level::warning);
    make({.latency_ms = 100, .continuous_sync = false});
    for (int i = 0; i < 4; ++i) put(90'000 * i);
    run_for(1100ms);
    // One leap to 4.6 s without any work in between. The third buffer was due at 2.1 s and is 2.5
    // s late; the fourth was due at 3.1 s and is still within the limit.
    time.advance(3500ms);
    run_for(1ms);
    ASSERT_EQ(output.size(), 4u);
    EXPECT_FALSE(output[1].skipped);
    EXPECT_TRUE(output[2].skipped);
    EXPECT_FALSE(output[3].skipped);
    EXPECT_EQ(log.count("dropping packets"), 1);
}

TEST_F(pacing, a_sender_that_pauses_with_its_pcr_loses_nothing_and_is_paced_again)
{
    make({.latency_ms = 300});
    for (int burst = 0; burst < 12; ++burst) {
        // The PCR goes on after the pause where it stopped, so it now lags five seconds behind the
        // clock. Two bursts are allowed for settling.
        if (burst == 6) run_for(5s);
        put_steadily(76);
        run_for(76 * buffer_ticks * 1'000'000us / 90'000);
    }
    expect_all_in_order(10 * 76);
    for (std::size_t i = 8 * 76; i < output.size(); ++i)
        ASSERT_NEAR(static_cast<double>(output[i].time - output[i - 1].time), buffer_ticks, 40) << i;
}

TEST_F(pacing, buffers_that_no_pcr_follows_leave_a_second_after_the_latency)
{
    const log_capture log(log_level::warning);
    make({.latency_ms = 100});
    const auto feed = [&](int count, bool with_pcr) {
        while (count-- > 0) {
            ASSERT_TRUE(put(with_pcr ? std::optional(900 * next_index) : std::nullopt));
            run_for(10ms);
        }
    };
    feed(300, false);
    // After 3 s, the buffers of the first 1.9 s have left, which is about 190.
    expect_all_in_order(185);
    for (const released& buffer : output) ASSERT_NEAR(buffer.time, 900 * buffer.index + 1100 * 90, 20);
    EXPECT_EQ(log.count("no PCR"), 1);

    // The PCR appears, stays away for long enough to come back as a jump, and is missing at the end.
    feed(50, true);
    // Five seconds without a PCR are more than the four that still pass for progress.
    feed(500, false);
    feed(50, true);
    feed(5, false);
    run_for(1100ms);
    expect_all_in_order(905);
}

TEST_F(pacing, sheds_a_backlog_of_more_than_400000_buffers)
{
    make({.latency_ms = 100});
    const buffer_handle filler = buffer_handle::copy_of(null_packet());
    for (int i = 0; i < 401; ++i) {
        put(9000 * i);
        for (int j = 0; j < 999; ++j) smoother->put(filler, {});
    }
    // The clock stands still here, so nothing leaves because it is due. Of 401,000 buffers about
    // 100,000 remain.
    for (int i = 0; i < 50'000; ++i) smoother->work();
    EXPECT_NEAR(static_cast<double>(output.size()), 301'005, 5);
    EXPECT_TRUE(std::ranges::all_of(output, &released::skipped));
}

TEST_F(pacing, the_underflow_hold_waits_for_the_latency_after_running_dry)
{
    make({.latency_ms = 300, .underflow_hold = true});
    run_for(1ms);
    put_steadily(40);
    run_for(298ms);
    EXPECT_TRUE(output.empty());
    run_for(200ms);
    // The last PCR is in buffer 32, and the seven buffers after it have none to time them by.
    expect_all_in_order(33);
}

TEST_F(pacing, a_gated_thread_starts_when_the_gate_opens)
{
    smoother.emplace(static_cast<packet_output&>(*this), pcr_smoother::options{.start_gate = true});
    // Nine buffers end with a PCR, in number 8, so none has to wait for a later one.
    put_steadily(9);
    // A thread that had begun already would now find these buffers too late.
    time.advance(10s);
    smoother->open_gate();
    ASSERT_TRUE(wait_until([&] {
        time.advance(1ms);
        return output_count == 9;
    }));
    smoother->stop();
    expect_all_in_order(9);
    EXPECT_FALSE(put());
}

}  // namespace
}  // namespace vemo::test
