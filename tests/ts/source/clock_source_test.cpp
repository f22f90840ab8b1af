/*
 * Feeds stamped packets to a clock mapping under a manual clock and checks when it reports sync
 * and which offset between sender and local time it settles on.
 */
#include "ts/source/clock_source.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace vemo::test {
namespace {

class stream_clock : public testing::Test, protected clock_source::listener {
protected:
    void on_clock_in_sync() override { ++syncs; }

    /// A packet every 10 ms from a sender whose clock is `ahead`; all but every fifth are delayed.
    void receive(int packets, std::int64_t ahead)
    {
        for (int i = 0; i < packets; ++i) {
            mapping.put(static_cast<std::uint32_t>(now_90khz() + ahead - (i % 5 == 0 ? 0 : 2000)));
            time.advance(10ms);
        }
    }

    std::int32_t offset() const
    {
        return difference_31(mapping.now().stream_time, static_cast<std::uint32_t>(now_90khz()));
    }

    manual_clock time;
    int syncs = 0;
    clock_source mapping{*this};
};

TEST_F(stream_clock, settles_on_the_earliest_packets_and_then_follows_slowly)
{
    receive(5, (1ll << 31) - 10'000);
    EXPECT_FALSE(mapping.in_sync());
    receive(20, (1ll << 31) - 10'000);
    EXPECT_EQ(syncs, 1);
    // The offset is compared modulo 2^31, where 2^31 - 10000 and -10000 are the same.
    EXPECT_EQ(offset(), -10'000);

    receive(6, -10'000 + 3200);
    // The sender jumped by 3200 ticks, but six packets move the mapping by only 100.
    EXPECT_EQ(offset(), -10'000 + 100);
    EXPECT_EQ(syncs, 1);
}

TEST_F(stream_clock, a_reset_forgets_every_sample_of_the_old_sender)
{
    receive(10, 5'000'000);
    mapping.reset();
    EXPECT_FALSE(mapping.in_sync());
    // Any leftover of the old sender, far ahead, would look earlier than these packets and win.
    receive(10, 1000);
    EXPECT_EQ(offset(), 1000);
    EXPECT_EQ(syncs, 2);
}

}  // namespace
}  // namespace vemo::test
