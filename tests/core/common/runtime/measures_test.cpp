/*
 * Small measuring tools are checked against simple models or hand-computed values. The sliding
 * windows are compared with a sorted copy of the same samples, the flags and clocks run on a time
 * that the test advances itself, and the random generators are drawn from by several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "core/common/runtime/event_flags.h"
#include "core/common/runtime/percentile_window.h"
#include "core/common/runtime/random.h"
#include "core/common/runtime/scaled_clock.h"
#include "core/common/runtime/windowed_max.h"
#include "support/manual_clock.h"

namespace vemo {
namespace {

TEST(windows, agree_with_sorting_the_last_samples)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(1);
    for (const int size : {1, 4, 9}) {
        windowed_max<int> maximum(size);
        percentile_window ranks(size);
        EXPECT_EQ(maximum.max(), 0);
        EXPECT_EQ(ranks.percentile(50), 0);

        std::deque<int> last;
        for (int step = 0; step < 300; ++step) {
            // Only the nine values from -4 to 4 occur, so duplicates are frequent, and a maximum
            // below zero shows whether the 0 of an empty window leaks into a filled one.
            last.push_back(static_cast<int>(random() % 9) - 4);
            if (std::ssize(last) > size) last.pop_front();
            maximum.push(last.back());
            ranks.add(last.back());

            std::vector<int> sorted(last.begin(), last.end());
            // Descending order: rank 0 is the largest sample and percentile 100 the smallest.
            std::ranges::sort(sorted, std::greater());
            const int count = static_cast<int>(sorted.size());
            ASSERT_EQ(maximum.max(), sorted.front());
            ASSERT_EQ(ranks.percentile(100), sorted.back());
            // There is one rank more than there are samples, and the middle one is given twice:
            // with 4 samples, ranks 0 to 4 read the indexes 0, 1, 2, 2, 3.
            for (int rank = 0; rank <= count; ++rank)
                ASSERT_EQ(ranks.value_at_rank(rank), sorted[rank <= count / 2 ? rank : rank - 1]);
        }
    }
}

TEST(event_flags, a_flag_rises_at_once_and_falls_after_the_hold)
{
    struct recorder : event_flags {
        void on_set(unsigned flag) override { changes += "+" + std::to_string(flag); }
        void on_clear(unsigned flag) override { changes += "-" + std::to_string(flag); }
        std::string changes;
    } flags;
    test::manual_clock time;

    flags.set(false, 3);
    flags.set(true, 3);
    time.advance(3s);
    // Setting a raised flag again reports nothing but restarts the hold: the flag falls 5 s after
    // this call, at 8 s, and not at 5 s.
    flags.set(true, 3);
    time.advance(4999ms);
    flags.set(false, 3);
    EXPECT_EQ(flags.changes, "+3");
    time.advance(1ms);
    flags.set(false, 3);
    EXPECT_EQ(flags.changes, "+3-3");
}

TEST(clock, every_unit_follows_the_one_source)
{
    // At 1.000999999 s each unit is cut, not rounded: 1000.999999 ms gives 1000, and 90089.99991
    // ticks give 90089.
    clock::replace([]() noexcept -> clock::duration { return 1s + 999999ns; });
    EXPECT_EQ(now_ms(), 1000);
    EXPECT_EQ(now_us(), 1000999);
    EXPECT_EQ(now_90khz(), 90089);

    test::manual_clock time;
    const std::int64_t start = now_ms();
    const scaled_clock fast(1.5);
    time.advance(3ms);
    // 3 ms at 1.5 times the speed are 4.5 ms, which must read as 5.
    EXPECT_EQ(fast.now(), start + 5);
}

// The thread sanitizer is the judge of the sharing: streams draw from the same generators at once.
TEST(random, the_shared_generators_stay_in_range_on_every_thread)
{
    std::atomic<int> outside = 0;
    {
        // The threads are joined at the end of this block, so the count is final when it is
        // checked.
        std::vector<std::jthread> drawers;
        for (int id = 0; id < 4; ++id)
            drawers.emplace_back([&] {
                for (int draw = 0; draw < 2000; ++draw) {
                    const int value = random_int(-3, 3);
                    outside += value < -3 || value > 3 || port_random_generator() < 0;
                }
            });
    }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(random_int(5, 5), 5);
}

}  // namespace
}  // namespace vemo
