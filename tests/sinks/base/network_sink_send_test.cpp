/*
 * Follows media through send_data: the packet header put before it, the counting, the pause after
 * a loss, the limiter, resends, flow ids and encryption. Limiter and other settings are given to
 * the sink before connect(); then the datagrams listed by the channel are compared with what went
 * in. The server's side speaks through ask(), report() and request_resend(). The last test drives
 * payload_recrypter alone, without a sink.
 */
#include "sinks/base/sink_fixture.h"

namespace vemo::test {
namespace {

using network_sink_send = sink_fixture;
using testing::SizeIs;

TEST_F(network_sink_send, media_leaves_behind_its_header_and_is_counted_in_steps)
{
    EXPECT_FALSE(send());
    connect();
    // The packet that names source 9 is accepted but not sent, so the one datagram listed is
    // number 7.
    EXPECT_TRUE(sink->send_data(source_packet(unit), {}, {.sequence = 3, .source_ssrc = 9}));
    EXPECT_TRUE(sink->send_data(source_packet(unit), {}, {.sequence = 7, .timestamp = 0x1234}));
    ASSERT_THAT(media(), SizeIs(1));
    // The header's numbers are little-endian: sequence 7 is 07 00, timestamp 0x1234 is 34 12 00
    // 00, and the ssrc 0x11223344 is 44 33 22 11. The payload header 04 follows.
    EXPECT_EQ(media()[0], joined({from_hex("00 56 0700 34120000 44332211 04"), unit}));

    // Eleven more make twelve, or 15,804 bytes, and the counter has not moved. The thirteenth
    // brings it to 17,121 at once. A packet counts as 1317 bytes, payload and its header byte,
    // without the 12 bytes of packet header.
    for (int i = 1; i < 12; ++i) send();
    EXPECT_EQ(counted_bytes, 0);
    send();
    EXPECT_EQ(counted_bytes, 13 * 1317);

    channel->full = true;
    EXPECT_FALSE(send());
    channel->full = false;
    // A failure told later by the channel adds to the refusal just before, which makes two.
    sink->on_send_failed({}, send_failure::network_error);
    EXPECT_EQ(report({}).failed, 2u);
}

TEST_F(network_sink_send, after_a_drop_nothing_is_sent_until_the_next_sync_point_and_no_gap_shows)
{
    const auto stop_on_drop = [&](std::uint32_t sequence) {
        ask(rig::make_message(rig::message_id::stop_on_drop, rig::writer().u32(sequence)));
    };
    const auto send_with_flags = [&](std::uint8_t flags) { return send(source_packet(unit, bytes{flags})); };
    connect();
    next_sequence = 10;
    send_with_flags(0x04);

    // Neither loss lies behind the last sync point.
    stop_on_drop(10);
    // 32778 is half the 16-bit range away from 10, as far as a number can be, and must not stop
    // the stream either.
    stop_on_drop(10 + 32768);
    send_with_flags(0x00);
    ASSERT_THAT(media(), SizeIs(2));

    // Number 11 came after the sync point at 10, so this loss stops the stream.
    stop_on_drop(11);
    // Packets held back are reported as sent. 0x24 and 0xC4 contain the 0x04 bit of a sync header
    // and still do not resume the stream, whereas 0xA0 does without it.
    for (const std::uint8_t no_sync : bytes{0x00, 0x80, 0x24, 0xC4}) EXPECT_TRUE(send_with_flags(no_sync));
    send_with_flags(0xA0);
    send_with_flags(0x00);
    ASSERT_THAT(media(), SizeIs(4));
    // The source has reached number 16 here, but the four packets held back leave no gap: the
    // receiver sees 12 follow 11.
    EXPECT_EQ(rig::sequence_of(media()[2]), 12);
    EXPECT_EQ(media()[2][12], 0xA0);
    EXPECT_EQ(rig::sequence_of(media()[3]), 13);
}

TEST_F(network_sink_send, over_the_limit_media_goes_fec_does_not_and_every_second_resend_does)
{
    sink->m_fec = {.enabled = true, .overhead = 50, .block_ms = 30};
    // A limit of 8 bits a second is exceeded by the first packet, so what still goes out does so
    // in spite of the limiter.
    sink->m_limiter = std::make_unique<limiter>(limiter::options{
        .id = "slow", .max_packet_rate = 1, .initial_bitrate = 8, .live = true, .encoder_driven = true});
    connect();
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(send());
        clock.advance(5ms);
    }
    for (std::uint16_t sequence = 0; sequence < 6; ++sequence) request_resend(sequence);

    EXPECT_THAT(media(), SizeIs(40));
    EXPECT_THAT(sent(rig::is_fec), SizeIs(0));
    EXPECT_THAT(sent(rig::is_resend), SizeIs(3));

    report({});
    EXPECT_EQ(sink->m_stats.sent.resends_refused, 3u);
    EXPECT_GT(sink->m_stats.sent.fec_refused, 0u);
    EXPECT_EQ(sink->m_stats.sent.data_refused, 0u);
}

TEST_F(network_sink_send, a_file_transfer_holds_back_what_the_limiter_refuses)
{
    sink->m_file_transfer = true;
    add_limiter();
    connect();
    EXPECT_TRUE(send());
    // The clock has not moved, so the budget is used up. For a file transfer send() then returns
    // false, and the caller knows that the packet did not go.
    EXPECT_FALSE(send());
    EXPECT_THAT(media(), SizeIs(1));
    EXPECT_EQ(sink->m_stats.sent.data_refused, 1u);

    // 10 ms at 8,000,000 bits a second allow 10,000 bytes, enough for the next packet of 1317.
    clock.advance(10ms);
    EXPECT_TRUE(send());
}

TEST_F(network_sink_send, the_flow_id_is_stamped_where_there_is_room_and_a_resend_leaves_the_store_alone)
{
    for (const bool short_id : {true, false}) {
        SCOPED_TRACE(short_id);
        // The flow id takes the low three bits of a byte: inside the ssrc field with short stream
        // ids, else in the second byte of the payload header.
        const std::size_t flow_offset = short_id ? 10 : 13;
        renew();
        sink->m_short_stream_id = short_id;
        add_limiter();
        connect();

        // Each decay moves the flow id on by one, from 1 here to 2 before the resend.
        sink->m_limiter->decay_limit();
        buffer_handle packet = source_packet(unit, from_hex("05 38"));
        send(packet);
        // Offset 0 takes in the room before the payload, so a change there would show as well.
        packet.set_offset(0);
        const bytes stored = joined({packet.bytes()});
        EXPECT_EQ(media()[0][flow_offset] & 7, 1);
        EXPECT_EQ(media()[0][13] & ~7, 0x38);

        sink->m_limiter->decay_limit();
        request_resend(0);
        ASSERT_THAT(sent(rig::is_resend), SizeIs(1));
        EXPECT_EQ(sent(rig::is_resend)[0][flow_offset] & 7, 2);
        EXPECT_EQ(joined({packet.bytes()}), stored);

        // Behind a header of one byte comes the payload.
        send();
        EXPECT_EQ(bytes_from(media()[1], 13), unit);
    }
}

TEST_F(network_sink_send, an_encrypted_packet_without_its_key_disconnects_once)
{
    connect();
    const buffer_handle encrypted = source_packet(unit, from_hex("14 0102030405"));
    // Both calls yield no packet, but there is only one disconnect, sent as five copies.
    EXPECT_FALSE(sink->recrypt_packet(encrypted, true));
    EXPECT_FALSE(sink->recrypt_packet(encrypted, true));
    run_for(1ms);

    EXPECT_EQ(messages(rig::message_id::disconnect), std::vector(5, rig::make_disconnect(35)));
    EXPECT_EQ(sink->status(), status_code::data_is_encrypted);
    EXPECT_EQ(listener->failures, 1);
}

TEST(payload_recrypter, moves_a_payload_between_the_clear_and_either_key)
{
    const bytes payload = rig::synthetic_stream(1);
    const bytes source_key = random_bytes(24, 1);
    const bytes stream_key = random_bytes(32, 2);
    bytes secret = payload;
    // The nonce 01 02 03 04 05 in the header is read as a little-endian number, hence
    // 0x0504030201.
    rig::packet_cipher(source_key).apply(0x0504030201, secret);
    const auto from_source = [&] { return source_packet(secret, from_hex("15 38 0102030405")); };
    const auto opened = [&](const buffer_handle& packet) {
        EXPECT_EQ(to_hex(packet.bytes().first(2)), "1538");
        // The 12-byte packet header must still fit in front.
        EXPECT_GE(packet.front_room(), 12u);
        bytes data = bytes_from(packet.bytes(), 7);
        rig::packet_cipher(stream_key).apply(rig::reader(packet.bytes(), 2).number(5), data);
        return data;
    };

    payload_recrypter recrypter;
    ASSERT_TRUE(recrypter.set_source_key(source_key));
    // A key of 20 bytes is refused, and the earlier one stays in use, as the next call shows.
    EXPECT_FALSE(recrypter.set_source_key(bytes(20)));
    // Without a stream key the payload comes out clear: the 0x10 bit and the five nonce bytes are
    // gone, and the second header byte stays.
    EXPECT_EQ(joined({recrypter.recrypt(from_source(), true).bytes()}), joined({from_hex("05 38"), payload}));

    ASSERT_TRUE(recrypter.set_stream_key(stream_key));
    const buffer_handle shared = from_source();
    // With false the given buffer must stay as it was, which is checked below.
    const buffer_handle rekeyed = recrypter.recrypt(shared, false);
    EXPECT_EQ(opened(rekeyed), payload);
    EXPECT_EQ(bytes_from(shared.bytes(), 7), secret);

    // This buffer has no room for the nonce.
    const buffer_handle grown = recrypter.recrypt(source_packet(payload, from_hex("05 38")), true);
    EXPECT_EQ(opened(grown), payload);
    // Payload and key are the same both times, so the difference shows that a new nonce was used.
    EXPECT_NE(bytes_from(grown.bytes(), 2), bytes_from(rekeyed.bytes(), 2));

    // The 0x10 bit announces five nonce bytes, but only two are there.
    EXPECT_FALSE(recrypter.recrypt(source_packet({}, from_hex("14 0102")), true));
}

}  // namespace
}  // namespace vemo::test
