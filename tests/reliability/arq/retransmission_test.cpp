/*
 * Checks which packets the live filter's store still holds and how often it will resend them.
 * Tests put packets by number, request some of them and compare the numbers resent with the
 * counters for resent, not stored and ignored requests. The ordinary store works with 16-bit
 * numbers and allows a few resends at once; the high store works with 20 bits and allows one per
 * interval.
 */
#include "live_filter_fixture.h"
#include "support/log_capture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class retransmission_test : public live_filter_fixture {
protected:
    void put_range(uint32_t first, uint32_t end)
    {
        for (uint32_t sequence = first; sequence < end; ++sequence) put(sequence);
    }

    std::array<uint64_t, 3> resent_not_stored_ignored() const
    {
        arq_stats stats;
        EXPECT_TRUE(filter->get_arq_stats(stats));
        return {stats.resent, stats.not_stored, stats.ignored};
    }
};

TEST_F(retransmission_test, keeps_the_latency_and_a_margin_across_a_sequence_wrap)
{
    for (const bool fragments : {false, true}) {
        start({.filter = {.fragment_lists = fragments}, .latency_ms = 300});  // 601 packets
        put_range(65000, 65536 + 500);
        // The newest packet is 66035, seen as 499, so the oldest of 601 is 66035 - 600 = 65435.
        // Number 500 has not been put yet, which makes two requests that are not stored.
        EXPECT_THAT(request({65434, 65435, 65535, 0, 499, 500}), ElementsAre(65435, 65535, 0, 499));
        EXPECT_THAT(resent_not_stored_ignored(), ElementsAre(4, 2, 0));

        filter->reconfigure({.max_latency_ms = 1000});  // 1501 packets
        put_range(500, 1401);
        // The 601 packets kept through the change and 901 new ones make 1502, one more than fits,
        // so just 65435 has gone.
        EXPECT_THAT(request({65435, 65436}), ElementsAre(65436));
    }
}

TEST_F(retransmission_test, goes_on_freeing_packets_after_a_jump_in_the_sequence)
{
    // A small gap, a long jump forward and a step back. After resuming at 500 the newest is 599,
    // and the 21 packets kept are 579 to 599; nothing from before the jump may linger.
    for (const uint16_t resumed_at : {1011, 30000, 500}) {
        start({.latency_ms = 10});  // 21 packets
        put_range(1000, 1010);
        put_range(resumed_at, resumed_at + 100);

        const auto last = static_cast<uint16_t>(resumed_at + 99);
        EXPECT_THAT(request({1000, 1009, resumed_at, uint16_t(last - 21), uint16_t(last - 20), last}),
                    ElementsAre(last - 20, last));
    }
}

TEST_F(retransmission_test, resends_freely_at_first_and_then_by_the_congestion)
{
    struct congestion_case {
        uint8_t congestion;
        size_t at_once;
        clock::duration protection;
    };
    // Up to a congestion of 50 a new packet may be resent four times at once, above that once. The
    // wait that follows is 25 ms for each point above 20, but no less than the interval: 21 gives
    // 25 ms and so 40, 51 gives 31 * 25 = 775.
    for (const auto& test :
         {congestion_case{0, 4, 40ms}, {21, 4, 40ms}, {50, 4, 750ms}, {51, 1, 775ms}, {100, 1, 2000ms}}) {
        // The plus turns the uint8_t into an int, which is printed as a number and not as a
        // character.
        SCOPED_TRACE(+test.congestion);
        start({});
        filter->set_link_state({.interval_ms = 40, .congestion = test.congestion});
        put(7);

        EXPECT_EQ(request({7, 7, 7, 7, 7}).size(), test.at_once);
        time.advance(test.protection - 1ms);
        EXPECT_THAT(request({7}), IsEmpty());
        time.advance(1ms);
        EXPECT_THAT(request({7, 7}), ElementsAre(7));
        // Eight requests were made in all: 5, then 1, then 2. Those not resent count as ignored.
        EXPECT_THAT(resent_not_stored_ignored(), ElementsAre(test.at_once + 1, 0, 7 - test.at_once));
    }
}

TEST_F(retransmission_test, a_packet_earns_free_resends_only_by_being_new)
{
    start({});
    put(7);
    request({7, 7, 7, 7});
    // The four free resends are used up, and waiting does not bring them back. 300 rounds are more
    // than a one-byte counter can hold, so one that wrapped to zero would show.
    for (int round = 0; round < 300; ++round) {
        time.advance(10ms);
        ASSERT_THAT(request({7, 7}), ElementsAre(7)) << round;
    }
    // The same 16-bit number, but a new packet, which starts with free resends again.
    put(65536 + 7);
    EXPECT_THAT(request({7, 7}), ElementsAre(7, 7));
}

TEST_F(retransmission_test, the_high_store_tells_20_bits_apart_and_resends_once_in_an_interval)
{
    start({.high = true});
    filter->set_link_state({.interval_ms = 30, .congestion = 100});
    put(0x50007);

    // 0x00007 differs from the stored number in bits 16 to 19 and is not found. 0x150007 has the
    // same low 20 bits and is answered; the two requests after it come too early. The result shows
    // 7 because sequence() reads 16 bits.
    EXPECT_THAT(request<uint32_t>({0x00007, 0x150007, 0x50007, 0x50007}), ElementsAre(7));
    EXPECT_THAT(resent_not_stored_ignored(), ElementsAre(1, 1, 2));
    time.advance(29ms);
    EXPECT_THAT(request<uint32_t>({0x50007}), IsEmpty());
    // The congestion of 100 does not lengthen the wait here, unlike in the ordinary store.
    time.advance(1ms);
    EXPECT_THAT(request<uint32_t>({0x50007}), ElementsAre(7));
}

TEST_F(retransmission_test, drops_messages_that_are_cut_short_or_of_another_type)
{
    for (const bool high : {false, true}) {
        start({.high = high});
        put(0);
        log_capture log(log_level::warning);
        const auto whole = high ? request_for<uint32_t>({0, 0, 0}) : request_for<uint16_t>({0, 0, 0});
        // Below two bytes there is no type to read, and the message is left unhandled. From two
        // bytes on it is claimed as a request, even though it is then dropped.
        for (size_t size = 0; size < whole.size(); ++size)
            EXPECT_EQ(filter->handle_message(buffer_handle::copy_of(whole.bytes().first(size))), size >= 2);
        EXPECT_FALSE(filter->handle_message({}));
        EXPECT_FALSE(filter->handle_message(buffer_handle::copy_of(sink.sent[0].data)));

        EXPECT_EQ(sink.sent.size(), 1u);
        // Cuts at 2 to 15 bytes end inside the 16 bytes before the entries. Longer ones lack
        // entries: three of 4 bytes leave 12 such cuts, three of 2 bytes leave 6.
        EXPECT_EQ(log.count("fragment; size="), 14);
        EXPECT_EQ(log.count("broken request; size="), high ? 12 : 6);
        EXPECT_EQ(log.count("incorrect payload type; pt=0x56"), 1);
    }
}

}  // namespace
}  // namespace vemo::test
