/*
 * Checks the counting of transport packets by PID in buckets of time, and the comparison of those
 * counts with the ones a receiver reports. Payloads are fed with rising bucket numbers; a finished
 * bucket shows up in the snapshot, and snapshot_for_report() keeps it for a later
 * compare_to_sent_pids().
 */
#include "sinks/base/pid_stats.h"
#include "sinks/sink_test_tools.h"

#include <gmock/gmock.h>

#include <numeric>

namespace vemo::test {
namespace {

bytes packets_on(const std::vector<int>& pids)
{
    bytes payload(188 * pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        payload[188 * i] = 0x47;
        store_be(&payload[188 * i + 1], static_cast<std::uint16_t>(pids[i]));
    }
    return payload;
}

struct pid_statistics : testing::Test {
    // The very first payload only opens bucket 0; its PID 1 appears in no count below.
    pid_statistics() { feed(0, packets_on({1})); }

    void feed(std::uint32_t bucket, const bytes& payload)
    {
        // A bucket spans 2^20 ticks, and this is its last one.
        stats.on_packet_for_pid_stats(bucket << 20 | 0xFFFFF, buffer_handle::copy_of(payload));
    }

    pid_stats stats;
};

TEST_F(pid_statistics, a_bucket_ends_with_the_first_payload_of_the_next)
{
    feed(0, packets_on({256, 256, 257}));
    EXPECT_EQ(stats.get_snapshot()->bucket, -1);
    // This payload ends bucket 0 and is still counted in it: two packets on 256 before and one
    // here make three.
    feed(1, packets_on({256}));
    EXPECT_EQ(stats.get_snapshot()->bucket, 0);
    EXPECT_EQ(stats.get_snapshot()->counts, (pid_counts{{256, 3}, {257, 1}}));

    feed(2, packets_on({257}));
    EXPECT_EQ(stats.get_snapshot()->counts, (pid_counts{{257, 1}}));

    std::vector<int> many(130);
    std::iota(many.begin(), many.end(), 1000);
    // Of 130 PIDs only the first 128 are kept, 1000 to 1127.
    feed(3, packets_on(many));
    EXPECT_EQ(stats.get_snapshot()->counts.size(), 128u);
    EXPECT_EQ(stats.get_snapshot()->counts.rbegin()->first, 1127);
}

TEST_F(pid_statistics, only_whole_packets_count)
{
    const bytes rtp = from_hex("80 21 0000 00000000 00000000");
    bytes broken = packets_on({10, 11, 12});
    // Counting stops at the broken sync byte, so PID 10 counts but 12 does not.
    broken[188] = 0;
    feed(1, broken);
    feed(1, joined({rtp, packets_on({20}), bytes{0}}));
    feed(1, joined({bytes(12), packets_on({30})}));
    // None of the three payloads ends bucket 0, although their timestamps lie in bucket 1. An
    // intact one has to come first.
    EXPECT_EQ(stats.get_snapshot()->bucket, -1);

    feed(1, joined({rtp, packets_on({40, 40})}));
    EXPECT_EQ(stats.get_snapshot()->counts, (pid_counts{{10, 1}, {40, 2}}));
}

TEST_F(pid_statistics, a_bucket_is_compared_once_if_it_is_plausible_and_recent)
{
    // Buckets 0 to 8 end here with three packets on PID 5 and one on 6. The second snapshot call
    // must not store a bucket twice.
    for (std::uint32_t bucket = 1; bucket <= 9; ++bucket) {
        feed(bucket, packets_on({5, 5, 5, 6}));
        stats.snapshot_for_report();
        stats.snapshot_for_report();
    }
    // Bucket 0 is too old by now, the next report lacks PID 6, and the third claims two packets on
    // 6 where one was sent. A refused report does not use up bucket 1.
    stats.compare_to_sent_pids({{5, 0}, {6, 0}}, 0);
    stats.compare_to_sent_pids({{5, 0}}, 1);
    stats.compare_to_sent_pids({{5, 0}, {6, 2}}, 1);
    EXPECT_THAT(stats.sent_totals(), testing::IsEmpty());

    stats.compare_to_sent_pids({{5, 1}, {6, 1}}, 1);
    stats.compare_to_sent_pids({{5, 1}, {6, 1}}, 1);
    // PID 7 was not sent and is ignored. PID 5 lost two packets in bucket 1 and one here, three of
    // six.
    stats.compare_to_sent_pids({{5, 2}, {6, 1}, {7, 9}}, 8);
    EXPECT_EQ(stats.lost_totals(), (pid_stats::pid_totals{{5, 3}}));
    EXPECT_EQ(stats.sent_totals(), (pid_stats::pid_totals{{5, 6}, {6, 2}}));
}

}  // namespace
}  // namespace vemo::test
