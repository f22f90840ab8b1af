/*
 * Checks how many FEC packets the blocks of a GOP are given, by the plain percentage rule and by
 * the rule that weighs blocks by their place in the GOP. The second rule needs five finished GOPs
 * to learn from, so its tests send those through send_gop first and judge what follows. The
 * allocator keeps its state between calls, so the order of the calls decides the counts.
 */
#include "reliability/fec/fec_packets_allocator.h"

#include "reliability/fec/loss_tables.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

#include <cmath>
#include <numeric>

namespace vemo::test {
namespace {

using testing::Each;
using testing::ElementsAre;

constexpr int64_t packet = 1316;

/// The FEC counts for one GOP of equal blocks, each a frame of its own.
std::vector<int> send_gop(fec_packets_allocator& allocator, int blocks, int packets)
{
    std::vector<int> counts;
    for (int block = 0; block < blocks; ++block) {
        const frame_info frame{.kind = block == 0 ? frame_info::key_frame : uint8_t{2}, .start = true};
        counts.push_back(allocator.on_frame(frame, packets * packet));
    }
    return counts;
}

TEST(loss_tables_test, gives_the_binomial_tail)
{
    const loss_tables& tables = loss_tables::get();
    EXPECT_NEAR(tables.failure(10, 0), 1 - std::pow(0.98, 10), 1e-12);
    // The arguments are the media and the FEC count, at a loss rate of 2 %. A block of 99 + 1
    // fails when more than one of its 100 packets is lost, so the chances of no loss and of
    // exactly one are taken off.
    EXPECT_NEAR(tables.failure(99, 1), 1 - std::pow(0.98, 100) - 100 * 0.02 * std::pow(0.98, 99), 1e-12);
    // A 55th FEC packet makes 255 packets in all, a 56th would make 256.
    EXPECT_GT(tables.gain_of_next(200, 54), 0);
    EXPECT_LT(tables.gain_of_next(200, 55), 0) << "the block would outgrow the code";
}

TEST(fec_packets_allocator_test, the_plain_rule_carries_its_rounding_and_keeps_blocks_within_the_limit)
{
    fec_packets_allocator allocator(20, 1000, 127);
    std::vector<int> counts;
    for (int block = 0; block < 6; ++block) counts.push_back(allocator.on_frame_naive(7 * packet));
    // Each block earns 1.4 packets, so the six earn 8.4 and get 8.
    EXPECT_THAT(counts, ElementsAre(1, 1, 2, 1, 1, 2));

    // 20 % would be 24 packets, but 120 + 7 already fill the limit of 127.
    EXPECT_EQ(allocator.on_frame_naive(120 * packet), 7);
    EXPECT_EQ(allocator.on_frame_naive(128 * packet), 0);
    allocator.set_overhead(2'000'000'000);
    EXPECT_EQ(allocator.on_frame_naive(2 * packet), 125);
    allocator.set_overhead(-50);
    EXPECT_EQ(allocator.on_frame_naive(10 * packet), 0);
}

TEST(fec_packets_allocator_test, favours_the_start_of_a_gop_once_five_are_known)
{
    fec_packets_allocator allocator(20, 1000, 127);
    for (int gop = 0; gop < 5; ++gop) EXPECT_THAT(send_gop(allocator, 30, 10), Each(2));

    for (int gop = 0; gop < 5; ++gop) {
        const auto counts = send_gop(allocator, 30, 10);
        EXPECT_NEAR(std::accumulate(counts.begin(), counts.end(), 0), 60, 2) << "the budget is 20 % of 300";
        EXPECT_EQ(counts.front(), 3);
        EXPECT_EQ(counts[15], 2);
        EXPECT_EQ(counts.back(), 1);
    }

    EXPECT_EQ(allocator.on_frame({.kind = 2}, 50 * packet), 1) << "the GOP has outlasted its budget";
    EXPECT_EQ(allocator.on_frame({}, 50 * packet), 10) << "an unmarked block gets the plain rule";
}

TEST(fec_packets_allocator_test, a_huge_budget_never_exceeds_the_count_field)
{
    fec_packets_allocator allocator(5000, 1000, 127);
    for (int gop = 0; gop < 5; ++gop) send_gop(allocator, 4, 60);
    // Unlike under the plain rule, 127 bounds the FEC count alone here: 60 + 127 packets are
    // allowed.
    EXPECT_THAT(send_gop(allocator, 4, 60), ElementsAre(127, 127, 127, 1));
}

TEST(fec_packets_allocator_test, bounds_what_it_expects_of_a_very_long_gop)
{
    for (const auto& [max_packet_rate, warning] :
         {std::pair{10, "expected packets in GOP too large. expected=1099 mpr=10"},
          {1000, "too many blocks remaining. packets=1099"}}) {
        fec_packets_allocator allocator(10, max_packet_rate, 127);
        for (int gop = 0; gop < 5; ++gop) send_gop(allocator, 1100, 1);

        // Capturing starts after the five GOPs, so the warning must come from the block sent next.
        log_capture log(log_level::warning);
        EXPECT_EQ(send_gop(allocator, 1, 1).front(), 1);
        EXPECT_TRUE(log.contains(warning)) << log.text();
    }
}

}  // namespace
}  // namespace vemo::test
