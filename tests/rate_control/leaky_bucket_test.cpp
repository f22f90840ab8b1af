/*
 * Checks a bucket that lets packets through until its level would pass its capacity, queues the
 * rest and releases them as the level leaks away. The rig numbers the packets, moves a manual
 * clock and records what comes out. The expected figures follow from 1316 bytes a packet: 8 Mbit/s
 * leaks 1000 bytes a millisecond and fills a bucket of 20'000 bytes with 15 packets.
 */
#include "rate_control/leaky_bucket.h"

#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace vemo::test {
namespace {

using put_result = leaky_bucket::put_result;

/// Numbers its packets in their stream index and records those that come out.
struct bucket_rig : leaky_bucket_output {
    explicit bucket_rig(const leaky_bucket::options& options) : bucket(options, *this) {}

    put_result put(leaky_bucket::put_mode mode = leaky_bucket::put_mode::queued)
    {
        buffer_handle data = buffer_handle::allocate(1500);
        data.set_offset(16);
        data.set_size(1316);
        // The number advances even if the packet is refused, so a refusal leaves a gap in the
        // output.
        return bucket.put({data, next_number++}, mode);
    }

    /// How many of `count` packets were simply taken.
    int put_burst(int count)
    {
        int taken = 0;
        while (count-- > 0) taken += put() == put_result::taken;
        return taken;
    }

    int run_for(std::chrono::milliseconds time)
    {
        int released = 0;
        for (; time > 0ms; time -= 1ms) {
            clock.advance(1ms);
            released += bucket.tick();
        }
        return released;
    }

    void on_leaky_bucket_output(const shaped_packet& packet) override { out.push_back(packet.stream_index); }

    manual_clock clock;
    leaky_bucket bucket;
    int next_number = 0;
    std::vector<int> out;
};

TEST(leaky_bucket, passes_a_short_burst_and_paces_the_rest_in_order)
{
    bucket_rig rig({.leak_rate_bps = 8'000'000, .max_queue = 2000});
    EXPECT_EQ(rig.put_burst(1500), 1500);
    EXPECT_EQ(rig.out.size(), 15u);
    EXPECT_EQ(rig.run_for(1ms), 0) << "the 16th needs the level below 18684 bytes";
    EXPECT_EQ(rig.run_for(1ms), 1);
    rig.run_for(998ms);
    EXPECT_EQ(rig.out.size(), (20'000u + 1'000'000) / 1316);

    rig.run_for(1s);
    std::vector<int> all(1500);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(rig.out, all);
}

TEST(leaky_bucket, full_queue_refuses_until_something_has_leaked)
{
    bucket_rig rig({.leak_rate_bps = 8'000'000, .max_queue = 10});
    EXPECT_EQ(rig.put_burst(25), 25);
    EXPECT_EQ(rig.put(), put_result::refused);
    // No tick follows, so put() itself has to account for the leak before it judges the queue.
    // Packet 25 stays lost, and the new one is number 26.
    rig.clock.advance(2ms);
    EXPECT_EQ(rig.put(), put_result::taken);
    rig.run_for(100ms);
    EXPECT_EQ(rig.out.size(), 26u);
    EXPECT_EQ(rig.out.back(), 26);
}

TEST(leaky_bucket, full_queue_flushes_its_oldest_packet_when_allowed)
{
    bucket_rig rig({.leak_rate_bps = 8'000'000, .max_queue = 10, .flush_allowed = true});
    EXPECT_EQ(rig.put_burst(25), 25);
    EXPECT_EQ(rig.put(), put_result::flushed);
    // Flushing sends the oldest packet early instead of dropping it. Number 25 takes the free
    // place, so ten are still queued.
    EXPECT_EQ(rig.out.back(), 15);
    EXPECT_EQ(rig.run_for(100ms), 10);
}

TEST(leaky_bucket, capacity_and_queue_follow_the_rate)
{
    {
        bucket_rig rig({.bucket_ms = 5, .leak_rate_bps = 1'000'000, .max_queue = 3});
        EXPECT_EQ(rig.put_burst(10), 1 + 3) << "the smallest bucket still holds one packet";
    }
    bucket_rig rig({.leak_rate_bps = 8'000'000, .queue_ms = 3000});
    // 3 seconds at 8 Mbit/s are 3'000'000 bytes, or 2279 whole packets. Doubling the rate doubles
    // both limits: the bucket takes 15 more at once, which leaves 2264 queued where 4559 now fit.
    EXPECT_EQ(rig.put_burst(3000), 15 + 2279);
    rig.bucket.update_leak_rate(16'000'000);
    EXPECT_EQ(rig.bucket.tick(), 15);
    EXPECT_EQ(rig.put_burst(3000), 4559 - 2264);
    EXPECT_EQ(rig.run_for(1s), 1520);
}

TEST(leaky_bucket, direct_packets_leave_at_once_and_delay_the_queued_ones)
{
    bucket_rig rig({.leak_rate_bps = 8'000'000, .max_queue = 10});
    for (int i = 0; i < 100; ++i) rig.put(leaky_bucket::put_mode::direct);
    rig.put();
    EXPECT_EQ(rig.out.size(), 100u);
    // The 100 direct packets are 131'600 bytes, but the level stops at 20'000. After 2 ms it is
    // 18'000, which leaves room for one packet.
    EXPECT_EQ(rig.run_for(2ms), 1) << "the level never exceeds the capacity";
}

TEST(leaky_bucket, reset_drops_the_queue_and_empty_entries_never_come_out)
{
    bucket_rig rig({.leak_rate_bps = 8'000'000, .max_queue = 10});
    rig.put_burst(25);
    rig.bucket.reset();
    rig.out.clear();
    rig.bucket.put({});
    // All 15 pass at once, so the reset emptied the level too and the empty entry took up no room.
    rig.put_burst(15);
    EXPECT_EQ(rig.out.size(), 15u);
    EXPECT_EQ(rig.out.front(), 25);
}

TEST(leaky_bucket, rate_can_change_from_another_thread_without_a_lock)
{
    bucket_rig rig({.leak_rate_bps = 8'000'000, .max_queue = 2000});
    std::thread encoder([&] {
        for (int i = 1000; i > 0; --i) rig.bucket.update_leak_rate(i * 800'000);
    });
    rig.put_burst(2000);
    // Joining first makes the last rate certain. It gives a bucket of 2000 bytes, too small for
    // two packets.
    encoder.join();

    rig.bucket.reset();
    rig.out.clear();
    rig.put_burst(10);
    EXPECT_EQ(rig.out.size(), 1u) << "the last rate, 800 kbit/s, is in force";
}

}  // namespace
}  // namespace vemo::test
