/*
 * Checks a progressive send filter both with its own cache and without one, where it asks a
 * late_data_provider for the packets instead. The fixture plays that provider and notes the
 * numbers it is asked for, while the recording sink notes packets and confirmations. Requests
 * carry 32-bit sequence numbers, optionally followed by a confirmation that frees older packets in
 * the cache.
 */
#include "reliability/arq/progressive_send_filter.h"

#include "recording_handler.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

#include <gmock/gmock.h>

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class progressive_send_filter_test : public testing::Test, public late_data_provider {
protected:
    /// With a cache, this one holds eight packets.
    void start(bool cache)
    {
        filter.set_stream_id(5);
        // Latency and rate together give the size: 7 packets a second over 1000 ms are 7, and the
        // cache comes out at 8 places.
        filter.set_latency(1000, false);
        filter.start({.max_packet_rate = 7, .cache = cache});
    }

    void put(uint32_t sequence, uint32_t timestamp = 0)
    {
        // The buffer has to be at least as long as the 12-byte header; one of 11 bytes is refused
        // in the first test.
        EXPECT_TRUE(filter.put({}, buffer_handle::copy_of(bytes(14)), sequence, timestamp));
    }

    std::vector<uint16_t> request(std::vector<uint32_t> sequences, std::vector<uint32_t> last_good = {})
    {
        // Cleared first, so that the result holds this request's resends alone. They are listed by
        // the low 16 bits of their numbers.
        sink.sent.clear();
        EXPECT_TRUE(filter.handle_message(request_for(sequences, last_good)));
        std::vector<uint16_t> resent;
        for (const auto& packet : sink.sent) resent.push_back(packet.sequence());
        return resent;
    }

    late_data give_late_data(uint32_t sequence) override
    {
        read_again.push_back(sequence);
        // An empty answer gives the filter nothing to send, so read_again is the only trace of the
        // request.
        return {};
    }

    manual_clock time;
    recording_handler sink;
    progressive_send_filter filter{sink};
    std::vector<uint32_t> read_again;
};

TEST_F(progressive_send_filter_test, spreads_32_sequence_bits_over_the_header)
{
    start(true);
    put(0x03000000);
    // 0xFD123456 is split up: 0x3456 in bytes 2 and 3, 0x12 in byte 0, and 0xFD over three places.
    // Its bit 0 is the top bit of byte 1 (0x61 becomes 0xe1), its bit 1 the top bit of byte 7, and
    // 0xFD >> 2 = 0x3f goes into byte 11. The timestamp therefore keeps 31 bits.
    put(0xFD123456, 0xFFFFFFFF);
    EXPECT_EQ(sink.sent[0].header_hex(), "00e100000000008005000000");
    EXPECT_EQ(sink.sent[1].header_hex(), "12e15634ffffff7f0500003f");

    request({0xFD123456});
    EXPECT_EQ(sink.sent.at(0).header_hex(), "12d85634ffffff7f0500003f");
    EXPECT_TRUE(sink.sent[0].resend);

    filter.set_stream_id(0xA1B2C3D4);
    put(0xFC000001);
    // Index 1, because request() cleared the list and the resend is at 0. The six highest sequence
    // bits find no place here.
    EXPECT_EQ(sink.sent[1].header_hex(), "0061010000000000d4c3b2a1") << "a long id takes byte 11";
    EXPECT_FALSE(filter.put({}, buffer_handle::copy_of(bytes(11)), 0, 0));
}

TEST_F(progressive_send_filter_test, without_a_cache_asks_for_packets_to_be_read_again)
{
    start(false);
    put(1);
    EXPECT_THAT(request({1}), IsEmpty()) << "there is no provider yet";

    filter.set_late_data_provider(this);
    EXPECT_THAT(request({1, 0x80000000}, {1}), IsEmpty());
    EXPECT_THAT(read_again, ElementsAre(1, 0x80000000));
    EXPECT_THAT(sink.last_good, ElementsAre(1));
    EXPECT_EQ(filter.get_cache_size(), 0u);
}

TEST_F(progressive_send_filter_test, resends_from_its_cache_once_in_an_interval)
{
    start(true);
    filter.set_link_state({.interval_ms = 50});
    for (uint32_t sequence = 0; sequence < 6; ++sequence) put(sequence);
    start(true);  // The same rate keeps the cache.

    EXPECT_EQ(filter.get_cache_size(), 8u);
    // Six packets lie in eight places. Number 6 was never put, and 10 falls on the place of 2 (10
    // mod 8), so the stored number has to be compared too.
    EXPECT_THAT(request({2, 6, 10}), ElementsAre(2));
    time.advance(49ms);
    EXPECT_THAT(request({2}), IsEmpty());
    time.advance(1ms);
    EXPECT_THAT(request({2}), ElementsAre(2));

    arq_stats stats;
    filter.get_arq_stats(stats);
    // The two ignored requests are the early one for 2 and one of the pair 6 and 10.
    EXPECT_THAT((std::array{stats.resent, stats.not_stored, stats.ignored}), ElementsAre(2, 1, 2));

    filter.stop();
    EXPECT_THAT(request({3}, {3}), IsEmpty());
}

TEST_F(progressive_send_filter_test, frees_only_what_the_receiver_has_confirmed)
{
    start(true);
    filter.set_link_state({.interval_ms = 0});
    for (uint32_t sequence = 0; sequence < 12; ++sequence) put(sequence);

    // The places of 0 to 3 have gone to 8 to 11.
    EXPECT_THAT(request({5, 6, 8, 11}, {6}), ElementsAre(6, 8, 11));
    EXPECT_THAT(request({6, 7}, {2}), ElementsAre(6, 7)) << "a confirmation from the past";
    filter.acknowledge(9);
    EXPECT_THAT(request({8, 9}), ElementsAre(9));
    // A confirmation far ahead empties the whole cache.
    EXPECT_THAT(request({9, 11}, {0x7FFFFFFF}), IsEmpty());
}

TEST_F(progressive_send_filter_test, drops_malformed_requests)
{
    start(false);
    filter.set_late_data_provider(this);
    log_capture log(log_level::warning);

    const auto whole = request_for<uint32_t>({1, 2});
    for (size_t size = 0; size < whole.size(); ++size)
        filter.handle_message(buffer_handle::copy_of(whole.bytes().first(size)));
    EXPECT_FALSE(filter.handle_message(buffer_handle::copy_of(from_hex("0061"))));

    EXPECT_THAT(read_again, IsEmpty());
    EXPECT_THAT(sink.last_good, IsEmpty());
    // The request has 16 bytes in front of its two 4-byte entries, so the cuts at 16 to 23 bytes
    // can still read the count but lack entries. None of the cuts may pass on a part of its
    // numbers.
    EXPECT_EQ(log.count("bad ARQ request. num requests=2"), 8);
    EXPECT_TRUE(log.contains("incorrect payload type; pt=0x61"));
}

}  // namespace
}  // namespace vemo::test
