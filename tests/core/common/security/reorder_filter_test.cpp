/*
 * Feeds a reorder_filter with small made-up packets on a manual clock and checks which it
 * releases, in what order and when. put takes a packet in, and get hands out those that are due,
 * so a test has to call get again after moving the clock. Most tests use the DTLS policy; the last
 * two also cover the media policy.
 */
#include "core/common/security/reorder_filter.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

namespace vemo::test {
namespace {

using sequences = std::vector<std::uint32_t>;

class reorder_filter_test : public testing::Test {
protected:
    // The packet rate decides the number of slots in the ring, while the limit says how far the
    // held records may spread before the filter stops waiting.
    static reorder_filter make_filter(std::int32_t limit, std::uint32_t packet_rate = 8000)
    {
        return reorder_filter({.max_packet_rate = packet_rate,
                               .wait_ms = 100,
                               .initial_limit = limit,
                               .policy = std::make_shared<dtls_reorder_policy>()});
    }

    static buffer_handle record(std::uint32_t sequence)
    {
        bytes header(13);
        // Bytes 7 to 10 are the low 32 bits of the sequence number in a DTLS record header. The
        // rest stays zero.
        store_be(&header[7], sequence);
        return buffer_handle::copy_of(header);
    }

    /// Puts each record, and after each one takes all that are due.
    static sequences pass(reorder_filter& filter, const sequences& arriving)
    {
        sequences released;
        const auto take = [&] {
            for (buffer_handle out; filter.get(out);)
                released.push_back(load_be<std::uint32_t>(out.data() + 7));
        };
        // Also runs when nothing arrives, so that pass(filter, {}) collects what has become due by
        // time alone.
        take();
        for (const std::uint32_t sequence : arriving) {
            // put returns true for a duplicate as well, although it is released only once.
            EXPECT_TRUE(filter.put(record(sequence)));
            take();
        }
        return released;
    }

    manual_clock time;
};

TEST_F(reorder_filter_test, releases_records_in_order_within_its_limit)
{
    // With a limit of 2, holding 3 to 5 is a span of 2 and waits; 6 makes it 3, and all are
    // released. In the last case 3 and 60 lie within the limit of 100 and wait for 2. 550 is far
    // beyond it, so both are let go and 550 alone stays held.
    struct {
        const char* what;
        std::int32_t limit;
        sequences arriving;
        sequences released;
    } const cases[] = {
        {"a gap holds what follows", 100, {1, 3, 4}, {1}},
        {"closing it releases all", 100, {1, 4, 3, 2}, {1, 2, 3, 4}},
        {"across the wrap", 100, {0xfffffffe, 1, 0, 0xffffffff}, {0xfffffffe, 0xffffffff, 0, 1}},
        {"a duplicate is held once", 100, {1, 3, 3, 2}, {1, 2, 3}},
        {"a span at the limit waits", 2, {1, 3, 4, 5}, {1}},
        {"a span above it gives up", 2, {1, 3, 4, 5, 6}, {1, 3, 4, 5, 6}},
        {"a very late record still passes", 0, {1, 3, 2, 4}, {1, 3, 2, 4}},
        {"a jump of half the ring strands nothing", 100, {1, 3, 60, 550}, {1, 3, 60}},
    };
    for (const auto& [what, limit, arriving, released] : cases) {
        reorder_filter filter = make_filter(limit);
        EXPECT_EQ(pass(filter, arriving), released) << what;
    }
}

TEST_F(reorder_filter_test, gives_each_gap_up_after_its_own_waiting_period)
{
    reorder_filter filter = make_filter(100);
    pass(filter, {1, 3, 4});
    time.advance(40ms);
    pass(filter, {6, 3});
    // 2 is missing since 0 ms and 5 since 40 ms. The second copy of 3 does not start the wait
    // again, so 3 and 4 are due at 100 ms, 60 from now, and 6 at 140 ms.
    EXPECT_EQ(filter.release_time_ms(), now_ms() + 60);

    time.advance(59ms);
    EXPECT_EQ(pass(filter, {}), sequences{});
    time.advance(1ms);
    EXPECT_EQ(pass(filter, {}), (sequences{3, 4}));
    time.advance(40ms);
    EXPECT_EQ(pass(filter, {}), sequences{6});
    // With nothing held there is no release time to report.
    EXPECT_EQ(filter.release_time_ms(), std::nullopt);
}

TEST_F(reorder_filter_test, stops_waiting_once_the_flow_has_been_in_order_for_long)
{
    reorder_filter filter = make_filter(100);
    for (std::uint32_t sequence = 0; sequence < 100; ++sequence) {
        pass(filter, {sequence});
        time.advance(50ms);
    }
    // 100 is missing, yet 101 passes at once: five seconds without disorder have ended the
    // waiting.
    EXPECT_EQ(pass(filter, {101}), sequences{101});

    // Disorder in more than one period of fifty brings the waiting back.
    for (std::uint32_t sequence = 102; sequence < 112; sequence += 2) {
        pass(filter, {sequence + 1, sequence});
        time.advance(50ms);
    }
    // 113 is now held until 112 arrives, or the two would come out swapped like the pairs before
    // may have.
    EXPECT_EQ(pass(filter, {113, 112}), (sequences{112, 113}));
}

TEST_F(reorder_filter_test, starts_again_when_the_ring_is_full)
{
    log_capture log;
    reorder_filter filter = make_filter(100, 6);  // eight slots
    // Nothing is taken out, so 0 to 7 fill the eight slots and 8 finds no room. The filter drops
    // what it holds and begins anew with 8.
    for (std::uint32_t sequence = 0; sequence <= 8; ++sequence) filter.put(record(sequence));
    EXPECT_EQ(log.count(" overflow!"), 1);
    EXPECT_EQ(pass(filter, {9}), (sequences{8, 9}));
}

TEST_F(reorder_filter_test, refuses_what_is_shorter_than_a_header_or_not_media)
{
    const auto packet = [](std::string_view hex) { return buffer_handle::copy_of(from_hex(hex)); };
    // Twelve bytes, one fewer than a record header.
    EXPECT_FALSE(make_filter(100).put(packet("17fefd0001 000000000001 00")));

    // No policy is given here, so the filter reads packets as media. The second byte decides: 56
    // and 61 are accepted and 60 is not. The last packet has an accepted one but is only 11 bytes
    // long.
    reorder_filter media({.max_packet_rate = 8000, .wait_ms = 100, .initial_limit = 100});
    EXPECT_TRUE(media.put(packet("00 56 0100 00000000 00000000")));
    EXPECT_TRUE(media.put(packet("00 61 0200 00000000 00000000")));
    EXPECT_FALSE(media.put(packet("00 60 0300 00000000 00000000")));
    EXPECT_FALSE(media.put(packet("00 56 0300 00000000 000000")));
}

TEST(reorder_policy, reads_short_and_extended_media_sequence_numbers)
{
    // The short number stands in bytes 2 and 3, low byte first: 34 12 is 0x1234. The extended form
    // puts sixteen more bits from the header above it, here a5ab.
    const bytes header = from_hex("ab d6 3412 ffffff7f ffffffe9");
    EXPECT_EQ(default_reorder_policy(true).accessor().sequence_of(header), 0xa5ab1234);

    const default_reorder_policy policy(false);
    EXPECT_EQ(policy.accessor().sequence_of(header), 0x1234U);
    EXPECT_EQ(policy.accessor().next(0xffff), 0U);
    EXPECT_EQ(policy.accessor().prev(0), 0xffffU);
    // From 0xfffe over 0xffff and 0 to 1 are three steps, and the first number is the earlier one,
    // hence -3. Plain subtraction would give 65533.
    EXPECT_EQ(policy.accessor().distance(0xfffe, 1), -3);
}

}  // namespace
}  // namespace vemo::test
