/*
 * Checks a live send filter from outside: packets go in through put(), retransmission requests
 * through request(), and what the filter hands on is read back from sink.sent. Each test begins
 * with start(), which sets up the filter for one case and leaves no packets from the case before,
 * so loops call it again on each pass. Time is moved by hand with time.advance(), which lets
 * rates, block lengths and stamps be compared with worked-out numbers. For FEC, a separate
 * erasure_code object computes the expected repair symbols again.
 */
#include "live_filter_fixture.h"
#include "reliability/erasure/erasure_code.h"
#include "reliability/fec/fec_header.h"
#include "support/log_capture.h"

#include <map>

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using live_send_filter_test = live_filter_fixture;

/// The three ways in which a packet and its header can be held.
const live_send_filter::options packet_forms[] = {
    {.id = "head-room"}, {.id = "pool", .header_pool = true}, {.id = "fragments", .fragment_lists = true}};

TEST_F(live_send_filter_test, sends_and_resends_the_same_bytes_in_every_packet_form)
{
    struct header_case {
        bool short_id;
        const char* first;
        const char* again;
    };
    for (auto form : packet_forms) {
        // Bytes 2 and 3 hold 0x2345, the low half of the sequence number, and bytes 4 to 7 the
        // timestamp, both little-endian. A resend differs from the first sending in byte 1 alone.
        // With a short id, just the two low bytes of the stream id are left, in bytes 8 and 9.
        for (const auto& test : {header_case{false, "45d64523785634f2d4c3b2a1", "45d84523785634f2d4c3b2a1"},
                                 {true, "45f04523785634f2d4c36800", "45f14523785634f2d4c36800"}}) {
            SCOPED_TRACE(form.id);
            form.short_stream_id = test.short_id;
            start({.filter = form, .high = true});
            ASSERT_TRUE(put(0xFD2345, 20, 0xF2345678));
            // The high store is asked by the low 20 bits, so 0xFD2345 becomes 0xD2345.
            request<uint32_t>({0xD2345});

            const std::string payload = to_hex(random_bytes(20, 0xFD2345));
            ASSERT_EQ(sink.sent.size(), 2u);
            EXPECT_EQ(to_hex(sink.sent[0].data), test.first + payload);
            EXPECT_EQ(to_hex(sink.sent[1].data), test.again + payload);
            EXPECT_FALSE(sink.sent[0].resend || sink.sent[0].options.time);
            EXPECT_TRUE(sink.sent[1].resend);
        }
    }
}

TEST_F(live_send_filter_test, keeps_a_given_header_only_with_a_header_pool)
{
    const bytes given = from_hex("07f0 0900 11223344 0000 0500");
    const auto payload = buffer_handle::copy_of(from_hex("00"));

    start({.filter = {.header_pool = true}});
    const auto header = buffer_handle::copy_of(given);
    filter->put(header, payload, 1, 2);
    // The number in the given header counts, not the argument: bytes 2 and 3 say 9, so a request
    // for 1 finds nothing.
    EXPECT_THAT(request({1, 9}), ElementsAre(9));
    EXPECT_EQ(sink.sent[0].header_hex(), "07f0090011223344d4c30500");
    EXPECT_EQ(sink.sent[1].header_hex(), "07f1090011223344d4c30500");
    // The stream id and the resend type must be written to a copy, because the caller's buffer may
    // be in use elsewhere.
    EXPECT_EQ(to_hex(header.bytes()), to_hex(given)) << "other links share the original";

    start({});
    filter->put(header, payload, 1, 2);
    // Without a pool the given header is dropped and a new one is built from the arguments,
    // sequence 1 and timestamp 2.
    EXPECT_EQ(sink.sent[0].header_hex(), "0156010002000000d4c3b2a1");
    EXPECT_FALSE(filter->put({}, payload, 2, 0)) << "there is no room in front of this payload";
}

TEST_F(live_send_filter_test, puts_the_header_into_the_head_room_even_with_a_header_pool)
{
    start({.filter = {.header_pool = true}});
    ASSERT_TRUE(put(1));
    // The same kind of payload is refused when there is no pool, as the test above shows. The pool
    // is the fallback, not the first choice.
    ASSERT_TRUE(filter->put({}, buffer_handle::copy_of(from_hex("00")), 2, 0));
    EXPECT_EQ(sink.sent.at(0).parts, 1u) << "one buffer, one part";
    EXPECT_EQ(sink.sent.at(1).parts, 2u) << "no room in front: the header takes a buffer of its own";
}

TEST_F(live_send_filter_test, stamps_the_time_of_sending_when_asked_to)
{
    start({.filter = {.stamp_send_time = true}});
    put(0x200, 20, 1234);
    // The caller's 1234 is replaced by the low 31 bits of the clock with the top bit set as a
    // mark: a time of 90,000 goes out as 0x80015F90. The send options carry the time without the
    // mark.
    EXPECT_EQ(load_le<uint32_t>(&sink.sent[0].data[4]), static_cast<uint32_t>(now_90khz()) | 0x8000'0000);
    EXPECT_EQ(sink.sent[0].options.time, now_90khz());
}

TEST_F(live_send_filter_test, counts_outcomes_and_keeps_packets_that_were_not_sent)
{
    start({});
    send_stats stats;
    EXPECT_FALSE(filter->get_stats(stats));

    for (const auto result : {send_result::failed, send_result::sent, send_result::refused}) {
        sink.result = result;
        EXPECT_EQ(put(static_cast<uint32_t>(result), 88), result == send_result::sent);
    }
    sink.result = send_result::sent;
    // Packets are stored whatever the sink answered, so all the numbers put above could be asked
    // for, sent or not.
    EXPECT_THAT(request({0, 2}), ElementsAre(0, 2));
    filter->add_sent(1, 200);

    time.advance(999ms);
    ASSERT_TRUE(filter->get_stats(stats));
    // One successful put, two resends and the one packet of add_sent() make 4. In bytes, each
    // packet of 88 has a 12-byte header, so 3 * 100 + 200 = 500. Of the two puts that did not
    // succeed, one counts as a failed send.
    EXPECT_THAT((std::array<uint64_t, 4>{stats.packets, stats.bytes, stats.failed_sends, stats.bitrate}),
                ElementsAre(4, 500, 1, 0));
    time.advance(1001ms);
    filter->get_stats(stats);
    // The reading at 999 ms did not close the period, so all 500 bytes are spread over the full 2
    // s: 4000 bits / 2 = 2000, and 4 packets / 2 = 2.
    EXPECT_EQ(stats.bitrate, 2000u);
    EXPECT_EQ(stats.packet_rate, 2u);

    put(3, 88);
    time.advance(1s);
    filter->get_stats(stats);
    EXPECT_EQ(stats.bitrate, 800u) << "each period starts afresh";

    filter->reset_stats();
    arq_stats arq;
    filter->get_stats(stats);
    filter->get_arq_stats(arq);
    EXPECT_EQ(stats.packets + stats.bytes + stats.bitrate + arq.resent, 0u);
}

TEST_F(live_send_filter_test, bounds_fec_by_the_resends_that_fit_into_the_latency)
{
    struct bound_case {
        int loss;
        uint32_t resends;
        int overhead;
    };
    // The bound falls from the ceiling of 30 to 0 as the third argument grows, and loss delays the
    // fall: at 700 it is 0 without loss but 20 with a loss of 5000. Values out of range must not
    // upset it; -50000 gives the same as 0.
    for (const auto& test : {bound_case{0, 3, 30},
                             {0, 5, 15},
                             {0, 6, 1},
                             {0, 7, 0},
                             {5000, 7, 20},
                             {29001, 13, 30},
                             {29001, 21, 1},
                             {INT32_MAX, 22, 0},
                             {-50000, 5, 15}}) {
        // A fresh filter for each case, because past loss is remembered and would raise the next
        // result.
        start({});
        EXPECT_EQ(filter->get_adaptive_fec_max_overhead(80, test.loss, test.resends * 100, 30), test.overhead)
            << test.loss << " " << test.resends;
    }

    // A burst of loss counts for 60 samples.
    filter->get_adaptive_fec_max_overhead(80, 30000, 1000, 30);
    // The lossy call is itself the first of the 60 samples, so 59 clean calls still see it and the
    // 60th pushes it out.
    for (int sample = 1; sample <= 60; ++sample)
        ASSERT_EQ(filter->get_adaptive_fec_max_overhead(80, 0, 1000, 30), sample < 60 ? 30 : 0);
}

TEST_F(live_send_filter_test, fec_covers_packets_as_first_sent_while_they_are_resent)
{
    for (const auto& form : packet_forms) {
        // Byte 10 lies in the 12-byte header and byte 13 in the payload, so the sink's write in
        // place hits each of them once.
        for (const size_t flow_offset : {10, 13}) {
            SCOPED_TRACE(form.id + " " + std::to_string(flow_offset));
            start({.filter = form, .fec = {.overhead = 50, .min_latency_ms = 10, .type = 'T'}});
            std::map<uint16_t, bytes> symbols;
            for (uint16_t sequence = 0; sequence < 60; ++sequence, time.advance(1ms)) {
                sink.flow_stamp = {flow_offset, 1};
                put(sequence, 30);
                // A source symbol is the packet behind its two-byte length, here 0x002a = 42 = 12
                // + 30. The line relies on the media packet being the last one that put() hands
                // over. The copy has stamp 1; the resend below overwrites the byte with 2, which
                // must not reach the repair symbols.
                symbols[sequence] = from_hex("2a00" + to_hex(sink.sent.back().data));
                sink.flow_stamp = {flow_offset, 2};
                ASSERT_THAT(request({sequence}), ElementsAre(sequence));
            }

            ASSERT_GE(fec_packets().size(), 15u);
            for (const auto& packet : fec_packets()) {
                std::vector<symbol_view> block;
                // A repair packet names the first sequence number of its block in bytes 2 and 3
                // and the last in bytes 4 and 5. The upper seven bits of byte 6 give its index
                // among the repairs, and those of byte 7 their number.
                for (auto i = packet.sequence(); i <= load_le<uint16_t>(&packet.data[4]); ++i) {
                    EXPECT_EQ(symbols[i][2], packet.data[0]) << "media and FEC carry one block number";
                    block.push_back({symbols[i]});
                }
                const auto code = erasure_code::make('T');
                const auto k = static_cast<unsigned>(block.size());
                bytes expected(44);
                code->create(k, k + (packet.data[7] >> 1));
                code->set_sources(block, {expected.size()});
                code->encode(k + (packet.data[6] >> 1), expected.data());
                ASSERT_EQ(to_hex(byte_view(packet.data).subspan(8)), "d4c3b2a1" + to_hex(expected));
            }
        }
    }
}

TEST_F(live_send_filter_test, makes_fec_only_where_its_settings_allow)
{
    uint32_t sequence = 0;
    const auto fec_in_one_second = [&] {
        sink.sent.clear();
        // The sequence runs on across calls, so the filter sees no jump between one second and the
        // next.
        for (int ms = 0; ms < 1000; ++ms, time.advance(1ms)) put(sequence++);
        return static_cast<int>(fec_packets().size());
    };
    const qos_send_filter::fec_options fec{.overhead = 20, .min_latency_ms = 10, .type = 'U'};

    // Each setup has one obstacle: a type without a code, a negative overhead, too little latency,
    // or the high store. By the block time rule at the end of this test, 19 ms leaves no time for
    // a block.
    for (const setup& without : {setup{.fec = {.overhead = 20, .min_latency_ms = 10, .type = 'X'}},
                                 {.fec = {.overhead = -100, .min_latency_ms = 10, .type = 'U'}},
                                 {.fec = fec, .latency_ms = 19},
                                 {.fec = fec, .high = true}}) {
        start(without);
        EXPECT_EQ(fec_in_one_second(), 0);
    }

    start({});
    filter->reconfigure({.fec = fec, .max_latency_ms = 1000});
    EXPECT_NEAR(fec_in_one_second(), 200, 5);
    filter->reconfigure({.max_latency_ms = 1000});
    filter->start({.max_packet_rate = 1000, .fec = {.type = 'T'}});
    EXPECT_NEAR(fec_in_one_second(), 200, 5) << "neither call touches the transmitter";
    // The last packet put before both calls: 1000 more have followed it, and `sequence` is already
    // one past the newest.
    EXPECT_THAT(request({static_cast<uint16_t>(sequence - 1001)}), testing::SizeIs(1)) << "or the store";

    filter->set_fec_overhead(50, 10);
    EXPECT_NEAR(fec_in_one_second(), 500, 10);
    fec_stats stats;
    filter->get_fec_stats(stats);
    // The counter runs on through all three seconds: 200 + 200 + 500.
    EXPECT_NEAR(static_cast<int>(stats.packets), 900, 15);

    // The block time is cut to half the latency less 10 ms.
    start({.fec = {.overhead = 20, .min_latency_ms = 100, .type = 'U'}, .latency_ms = 100});
    fec_in_one_second();
    const auto last = fec_packets().back();
    // 100 / 2 - 10 = 40 ms, and with one packet per millisecond that makes a block of 40.
    EXPECT_EQ(load_le<uint16_t>(&last.data[4]) - last.sequence() + 1, 40);
}

TEST_F(live_send_filter_test, answers_nothing_without_a_store_and_sends_nothing_once_stopped)
{
    arq_stats stats;
    start({});
    put(1);
    filter->reconfigure({.max_latency_ms = 1000, .arq = false});
    EXPECT_THAT(request({1}), IsEmpty());
    EXPECT_FALSE(filter->get_arq_stats(stats));

    filter->reconfigure({.short_stream_id = true, .max_latency_ms = 1000});
    put(2);
    EXPECT_THAT(request({2}), ElementsAre(2));
    EXPECT_EQ(sink.sent.back().type(), packet_type::resend_short_id);

    sink.sent.clear();
    filter->stop();
    // The caller still sees success after a stop, although nothing reaches the sink.
    EXPECT_TRUE(put(3));
    request({2, 3});
    EXPECT_THAT(sink.sent, IsEmpty());
}

TEST_F(live_send_filter_test, the_header_pool_outgrows_the_largest_store)
{
    start({.filter = {.header_pool = true}, .latency_ms = 4000, .packet_rate = 60'000, .high = true});
    filter->qos_send_filter::stop();  // Detaches the handler but keeps the store, so nothing is recorded.
    const auto payload = buffer_handle::copy_of(from_hex("00"));
    // 4 s at 60,000 packets a second are 240,000 packets, and the loop goes 40,000 beyond that.
    // The payload has no head room, so each put needs a header from the pool.
    for (uint32_t sequence = 0; sequence < 280'000; ++sequence)
        ASSERT_TRUE(filter->put({}, payload, sequence, 0)) << sequence;
}

}  // namespace
}  // namespace vemo::test
