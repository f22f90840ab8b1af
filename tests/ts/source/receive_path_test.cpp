// Datagrams are handed to the source directly here, on a clock that stands still.
// network_input_test.cpp sends them through sockets.

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "ts/source/source_fixture.h"

namespace vemo::test {
namespace {

using testing::ElementsAre;
using testing::Pair;

// Calls the receive handler itself, so a test decides the sender, the arrival and the time of each
// datagram, and results are there when the call returns.
class receive_path : public source_fixture {
protected:
    static udp_endpoint endpoint(const char* address) { return {asio::ip::make_address(address), 5000}; }

    bool receive(const bytes& datagram, receive_time arrival = {})
    {
        return source->handleReceive({}, datagram.size(), buffer_handle::copy_of(datagram, 13), 0, sender,
                                     arrival);
    }

    /// Its payload holds its sequence number.
    static bytes numbered(unsigned sequence, std::uint32_t timestamp = 0)
    {
        return rtp_packet(sequence, timestamp, padded_packet(big_endian(sequence, 2)));
    }

    /// The sequence numbers that come out; one that is marked as a discontinuity is negative.
    std::vector<int> receive_all(std::initializer_list<unsigned> sequences, std::uint32_t timestamp = 0)
    {
        for (const unsigned sequence : sequences) receive(numbered(sequence, timestamp));
        std::vector<int> output;
        for (const delivered_packet& packet : consumer.take())
            output.push_back(load_be<std::uint16_t>(&packet.data[1]) * (packet.discontinuity ? -1 : 1));
        return output;
    }

    manual_clock time;
    udp_endpoint sender = endpoint("10.0.0.1");
};

TEST_F(receive_path, puts_packets_in_order_and_gives_a_gap_up_when_the_heap_is_full)
{
    start({.mode = ts_input_mode::rtp, .reorder_capacity = 4});
    EXPECT_THAT(receive_all({65534, 65533}), ElementsAre());
    // The heap of four is full when 65535 arrives, so output starts with the lowest number,
    // although that one came second. Order holds across the wrap to 0.
    EXPECT_THAT(receive_all({0, 65535, 2, 1}), ElementsAre(65533, 65534, 65535, 0, 1, 2));
    EXPECT_THAT(receive_all({5, 7, 6}), ElementsAre());
    // 3 and 4 are missing, so 5, 7 and 6 wait. With 8 the heap is full, the gap is given up and 5
    // carries the mark.
    EXPECT_THAT(receive_all({8}), ElementsAre(-5, 6, 7, 8));

    time.advance(2s);
    const source_stats figures = stats();
    EXPECT_EQ(figures.input.packet_rate, 5u);
    EXPECT_EQ(figures.input.local_sender_bytes, 10u * 188);
    EXPECT_EQ(figures.network.lost, 2u);
    // Two of twelve expected packets are missing, in parts per 100,000: 16,666.
    EXPECT_EQ(figures.network.loss_rate, 100'000u * 2 / 12);
    EXPECT_EQ(figures.network.stream_starts, 1u);

    source->reset_stats();
    time.advance(1s);
    EXPECT_EQ(stats().network.lost + stats().input.packets, 0u);
}

TEST_F(receive_path, a_heap_that_starts_above_its_capacity_still_drains)
{
    start({.mode = ts_input_mode::rtp, .reorder_capacity = 1});
    // The numbers 11, 13 and 15 never come; each gap is given up without leaving a packet behind.
    EXPECT_THAT(receive_all({10, 12, 14, 16}), ElementsAre(10, -12, -14, -16));
}

TEST_F(receive_path, a_restarted_sender_is_followed_and_not_counted_as_loss)
{
    const log_capture log(log_level::info);
    start({.mode = ts_input_mode::rtp});
    EXPECT_THAT(receive_all({500, 501, 502, 504}), ElementsAre(500, 501, 502));
    // 504 was waiting for 503. The step back to 7 means a new start, so 504 is let out first, and
    // of the two marks just the missing 503 counts as lost.
    EXPECT_THAT(receive_all({7, 8, 9}), ElementsAre(-504, -7, 8, 9));
    // The time stamp moves by 61 seconds, which makes this a third start and keeps the gap from 9
    // to 3000 out of the loss figure.
    EXPECT_THAT(receive_all({3000, 3001}, 61 * 90'000), ElementsAre(-3000, 3001));
    time.advance(1s);
    EXPECT_EQ(stats().network.stream_starts, 3u);
    EXPECT_EQ(stats().network.lost, 1u);

    EXPECT_EQ(log.count("source packet lost seq=504 "), 1);
    EXPECT_EQ(log.count("bad diff. seq=7 "), 1);
    // A gap across a jump in the time stamps is a restart, and is still a gap.
    EXPECT_EQ(log.count("timestamp jump seq=3000 "), 1);
    EXPECT_EQ(log.count("source packet lost seq=3000 "), 1);
    EXPECT_EQ(log.count("timestamp jump"), 1);
    EXPECT_EQ(log.count("source packet lost"), 2);
}

TEST_F(receive_path, drops_invalid_datagrams_and_says_so_for_five_seconds)
{
    const auto with_first_byte = [](std::uint8_t value, bytes datagram) {
        datagram[0] = value;
        return datagram;
    };
    // In turn: shorter than an RTP header, a wrong version, a payload type other than 33, a
    // payload that is not whole packets, a parity packet one byte short, and a header that claims
    // more than is there. For the last two, the remaining length would be minus 188, which a test
    // for multiples of 188 alone would let through.
    const bytes invalid[] = {
        bytes(11, 0x80),
        with_first_byte(0x40, numbered(1)),
        rtp_packet(1, 0, bytes(188), 34),
        rtp_packet(1, 0, bytes(187)),
        rtp_packet(1, 0, bytes(15 + 188), 96),
        with_first_byte(0x9F, rtp_packet(1, 0, {})),
        // Their headers end exactly one packet beyond the datagram.
        with_first_byte(0x90, rtp_packet(1, 0, from_hex("0000 002f"))),
        with_first_byte(0x90, rtp_packet(1, 0, from_hex("0000 002b"), 96)),
    };
    start({.mode = ts_input_mode::rtp_with_fec, .reorder_capacity = 0});
    receive_all({0, 1, 2});
    unsigned sequence = 3;
    for (const bytes& datagram : invalid) {
        SCOPED_TRACE(to_hex(datagram));
        receive(datagram);
        // Four seconds later a good packet passes while the status still stands; another 1001 ms
        // take it past five seconds and it clears.
        time.advance(4s);
        EXPECT_EQ(receive_all({sequence++}).size(), 1u);
        EXPECT_EQ(source->get_status(), status_code::not_supported);
        time.advance(1001ms);
        receive_all({sequence++});
        EXPECT_EQ(source->get_status(), status_code::none);
    }
}

TEST_F(receive_path, discards_datagrams_that_would_not_fit_the_link)
{
    start();
    EXPECT_TRUE(receive(bytes(1472)));
    // 1472 bytes are what a 1500-byte link leaves after the IPv4 and UDP headers. The sender's
    // address decides which limit applies.
    EXPECT_FALSE(receive(bytes(1473)));
    sender = endpoint("::1");
    EXPECT_TRUE(receive(bytes(1432)));
    EXPECT_FALSE(receive(bytes(1433)));
    EXPECT_EQ(consumer.count(), 2u);
}

TEST_F(receive_path, can_keep_the_rtp_header_and_passes_other_payload_types_at_once)
{
    start({.mode = ts_input_mode::rtp, .keep_rtp_header = true});
    // A payload of one byte is no transport packet, yet it comes out at once with its header.
    receive(rtp_packet(1, 2, {3}, 14));
    EXPECT_THAT(payloads(), ElementsAre(rtp_packet(1, 2, {3}, 14)));
}

TEST_F(receive_path, two_senders_collide_unless_the_first_had_fallen_silent)
{
    const log_capture log(log_level::error);
    const auto hear = [&](const char* address, clock::duration after) {
        time.advance(after);
        sender = endpoint(address);
        receive(null_packet());
        return source->get_status();
    };
    start({}, {.local_interface = "127.0.0.1"});
    EXPECT_EQ(source->description(), "0@127.0.0.1");
    EXPECT_EQ(hear("10.0.0.1", 0s), status_code::none);
    // An IPv4 address mapped into IPv6 is reported in its plain form below.
    EXPECT_EQ(hear("::ffff:10.0.0.2", 1s), status_code::multiple_sources_detected);
    // The first sender returns 4 s after the second, which renews the collision. It still stands 4
    // s after that and is gone after 6, with one log entry for the whole episode.
    EXPECT_EQ(hear("10.0.0.1", 4s), status_code::multiple_sources_detected);
    EXPECT_EQ(source->get_listen_address_shared(), "10.0.0.2");
    EXPECT_EQ(hear("10.0.0.1", 4s), status_code::multiple_sources_detected);
    EXPECT_EQ(hear("10.0.0.1", 2s), status_code::none);
    // The previous sender has been silent for 6 s, so this is a handover and not a collision.
    EXPECT_EQ(hear("10.0.0.3", 6s), status_code::none);
    EXPECT_TRUE(source->matches_description("10.0.0.3:0@127.0.0.1"));
    EXPECT_EQ(log.count("collision"), 1);
    EXPECT_EQ(consumer.count(), 6u);
}

TEST_F(receive_path, send_times_take_the_jitter_out_and_too_much_of_it_raises_a_flag)
{
    start({.mode = ts_input_mode::rtp, .dejitter_latency_ms = 20, .use_rtp_timestamps = true});
    const std::int64_t begin = now_90khz();
    // A packet is sent every 10 ms, and they arrive in fours: the first of them 30 ms late.
    for (unsigned i = 0; i < 400; ++i) {
        if (i % 4 == 0) time.advance(40ms);
        receive(numbered(i, 777'000 + 900 * i));
    }
    const std::vector<delivered_packet> packets = consumer.take();
    ASSERT_EQ(packets.size(), 400u);
    for (unsigned i = 100; i < 400; ++i)
        ASSERT_EQ(packets[i].info.send_time, begin + 900 * (i + 1) + 22 * 90) << i;
    EXPECT_EQ(stats().network.jitter_ms, 30);
    EXPECT_THAT(consumer.flag_changes, ElementsAre(Pair(ts_udp_source_2::high_jitter, true)));
}

TEST_F(receive_path, raw_datagrams_are_stamped_with_their_arrival)
{
    start({.dejitter_latency_ms = 100});
    receive(null_packet(), {.present = true, .ticks = 0x8000'1234});
    const source_packet_info info = consumer.take().at(0).info;
    // The top bit of the arrival ticks does not appear in the time stamp. The send time is the
    // arrival plus 100 ms, or 9000 ticks.
    EXPECT_EQ(info.timestamp, 0x1234u);
    EXPECT_EQ(info.send_time, now_90khz() + 9000);
}

TEST_F(receive_path, when_fec_stops_the_packets_that_waited_for_it_come_out_in_order)
{
    start({.mode = ts_input_mode::rtp_with_fec, .reorder_capacity = 0});
    // One parity packet is enough to make the source wait for repairs, so 5 is held back until 4
    // turns up.
    receive(fec_packet({numbered(0), numbered(1)}, 0, 1, 2));
    EXPECT_THAT(receive_all({1, 2, 3, 5}), ElementsAre(1, 2, 3));
    // Parity has now been absent for over ten seconds, yet the packets go on waiting until 402
    // lets all of 5 to 402 out, 398 in number.
    time.advance(10'001ms);
    for (unsigned sequence = 6; sequence <= 401; ++sequence)
        ASSERT_THAT(receive_all({sequence}), ElementsAre());

    const std::vector<int> output = receive_all({402});
    ASSERT_EQ(output.size(), 398u);
    EXPECT_EQ(output.front(), -5);
    EXPECT_TRUE(std::ranges::is_sorted(output));
}

TEST_F(receive_path, a_duplicate_that_passes_the_fec_receiver_drops_only_itself)
{
    start({.mode = ts_input_mode::rtp_with_fec, .reorder_capacity = 0});
    receive(fec_packet({numbered(0), numbered(1)}, 0, 1, 2));
    EXPECT_THAT(receive_all({1, 2, 3, 2, 4, 5}), ElementsAre(1, 2, 3, 4, 5));

    // A backlog leaves two packets at a time. The second 42 comes out of it together with 43.
    for (unsigned sequence = 7; sequence <= 42; ++sequence) receive(numbered(sequence));
    receive(numbered(2));
    for (unsigned sequence = 42; sequence <= 80; ++sequence) receive(numbered(sequence));
    std::vector<int> expected{-7};
    for (int sequence = 8; sequence <= 50; ++sequence) expected.push_back(sequence);
    std::vector<int> output = receive_all({});
    // How far the backlog has drained by now is not the point, so the comparison covers the first
    // 44. A shorter output would be padded with zeros and fail.
    output.resize(expected.size());
    EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace vemo::test
