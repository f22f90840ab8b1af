/*
 * Checks how a sink cuts a stream by its timestamps and how it regroups payloads into larger
 * datagrams. Small hand-made transport packets go in through send(), and the tests read what the
 * fixture's channel has listed, where byte 12 starts the payload header. Both suites are aliases
 * of one fixture, so a test that uses the sink sets its filter or accumulation first, then
 * connects, and moves the frozen clock by hand.
 */
#include "sinks/base/sink_fixture.h"
#include "support/rig/decompress.h"
#include "ts/toolkit/ts_compressor.h"

namespace vemo::test {
namespace {

using pts_filtering = sink_fixture;
using accumulation = sink_fixture;
using testing::ElementsAre;
using testing::SizeIs;

/// A packet that starts a PES with a PTS below 32768, followed by the first byte of a NAL unit.
bytes pes_start(std::uint8_t stream_id, std::uint16_t pts, std::uint8_t nal)
{
    // The PTS field is 21 0001 and the two computed bytes, which hold the low 15 bits and a marker
    // bit: 500 gives 03 E9. Higher bits would be lost, hence the bound of 32768.
    bytes packet =
        joined({from_hex("47 4100 10 000001"), bytes{stream_id}, from_hex("0000 80 80 05 21 0001"),
                bytes{static_cast<std::uint8_t>(pts >> 7), static_cast<std::uint8_t>(pts << 1 | 1)},
                from_hex("00000001"), bytes{nal}});
    packet.resize(188, 0x55);
    return packet;
}

bytes picture(std::uint16_t pts)
{
    return pes_start(0xE0, pts, 0x01);
}

bytes key_picture(std::uint16_t pts)
{
    // 0x67 opens a sequence parameter set, which the start filter takes as a key frame.
    return pes_start(0xE0, pts, 0x67);
}

// Has the NAL byte of a key picture under an audio stream id, so a filter that ignores the stream
// id would start too early.
bytes sound(std::uint16_t pts)
{
    return pes_start(0xC0, pts, 0x67);
}

buffer_handle compressed_packet(byte_view payload)
{
    // 0x0C is the plain sync header 0x04 plus the 0x08 bit that marks a compressed payload.
    return source_packet(ts_compressor().compress(buffer_handle::copy_of(payload)).bytes(), bytes{0x0C});
}

TEST_F(pts_filtering, the_stream_starts_at_the_first_key_frame)
{
    sink->set_start_filter({.value = 1});
    connect();
    // A packet that the filter holds back still counts as sent: send() returns true while nothing
    // reaches the channel.
    EXPECT_TRUE(send(source_packet(joined({picture(100), sound(150)}))));
    EXPECT_THAT(media(), SizeIs(0));

    // The key picture sits in the middle of a compressed payload, so the filter has to look
    // inside. The later one at 400 is sent but not announced.
    send(compressed_packet(joined({sound(190), key_picture(200), picture(300)})));
    send(source_packet(key_picture(400)));
    EXPECT_THAT(media(), SizeIs(2));
    EXPECT_THAT(listener->key_frames, ElementsAre(200));
}

TEST_F(pts_filtering, without_a_key_frame_the_stream_starts_after_ten_seconds)
{
    sink->set_start_filter({.value = 1, .ask_listener = false});
    connect();
    clock.advance(9999ms);
    send();
    EXPECT_THAT(media(), SizeIs(0));
    clock.advance(1ms);
    send();
    EXPECT_THAT(media(), SizeIs(1));
    EXPECT_THAT(listener->key_frames, SizeIs(0));
}

TEST_F(pts_filtering, fec_yields_for_five_seconds_after_the_start)
{
    // The weight falls with the clock: 100 at the start, 55 halfway, and no value at all once 5000
    // ms have passed.
    pts_filter filter{.started_ms = now_ms()};
    EXPECT_EQ(filter.fec_weight(), 100);
    clock.advance(2500ms);
    EXPECT_EQ(filter.fec_weight(), 55);
    clock.advance(2500ms);
    EXPECT_EQ(filter.fec_weight(), std::nullopt);
}

TEST_F(pts_filtering, the_stream_ends_before_the_picture_with_the_last_pts)
{
    sink->set_end_pts(500);
    connect();
    // These numbers need more than 16 bits. The second packet is 0x10006, and the message below
    // carries its low half, 6.
    next_sequence = 0x10005;
    // Sound past the end does not end the stream; only the picture at 500 does.
    send(source_packet(joined({picture(499), sound(600)})));
    send(compressed_packet(joined({sound(610), picture(500), byte_view(unit).first(188)})));
    EXPECT_TRUE(send());

    ASSERT_THAT(media(), SizeIs(2));
    const bytes last = media()[1];
    // The last datagram leaves uncompressed and at full length: the sound stays, while the picture
    // and the packet after it become null packets (PID 0x1FFF).
    ASSERT_THAT(last, SizeIs(13 + 3 * 188));
    EXPECT_EQ(last[12], 0x04);
    EXPECT_EQ(joined({byte_view(last).subspan(13, 188)}), sound(610));
    for (const std::size_t packet : {1, 2})
        EXPECT_EQ(load_be<std::uint16_t>(&last[14 + 188 * packet]) & 0x1FFF, 0x1FFF);
    EXPECT_THAT(messages(V2_FILTER_BY_PTS),
                ElementsAre(rig::make_message(V2_FILTER_BY_PTS, rig::writer().u32(6))));
}

TEST_F(pts_filtering, the_last_packet_of_an_encrypted_stream_does_not_leave_in_the_clear)
{
    sink->set_end_pts(500);
    connect();
    const bytes secret = joined({from_hex("14 0102030405"), random_bytes(376)});
    // The third argument is the clear copy of the payload. What leaves must be the bytes of the
    // secret, neither that copy nor a trimmed version of it.
    send(source_packet(secret, {}), 1, buffer_handle::copy_of(joined({sound(1), picture(500)})));
    ASSERT_THAT(media(), SizeIs(1));
    EXPECT_EQ(bytes_from(media()[0], 12), secret);
}

TEST_F(accumulation, payloads_are_regrouped_and_timed_in_proportion)
{
    // Ten packets fit.
    sink->set_accumulation(2000, 10);
    connect();
    const bytes stream = rig::synthetic_stream(3);
    const auto send_unit = [&](std::size_t index, std::uint32_t timestamp, const bytes& header) {
        send(source_packet(byte_view(stream).subspan(index * 1316, 1316), header), timestamp);
    };
    send_unit(0, 0x7FFF'FF00, {0x05, 0x00});
    EXPECT_THAT(media(), SizeIs(0));
    // Timestamps wrap at 31 bits: 0x7FFFFF00 + 700 is 0x800001BC, which leaves 0x1BC, or 444.
    send_unit(1, 0x1BC, {0x01, 0x00});  // 700 ticks later
    send_unit(2, 0x1BC + 700, {0x00});

    // At exactly 10 ms the remaining packet is not due yet, though the call returns true. It
    // leaves at 11 ms.
    clock.advance(10ms);
    EXPECT_TRUE(sink->flush_accumulator_if_due());
    ASSERT_THAT(media(), SizeIs(2));
    clock.advance(1ms);
    sink->flush_accumulator_if_due();

    bytes arrived;
    // The 700 ticks between two units are shared out over seven packets, 100 each. The first
    // datagram ends three packets into the second unit, at 444 - 400 = 44, and the second ends six
    // into the third, at 444 + 600 = 1044. The last gets 1044 + 900, as 10 ms are 900 ticks at 90
    // kHz.
    std::vector<std::array<std::size_t, 4>> datagrams;
    for (const bytes& datagram : media()) {
        arrived = joined({arrived, bytes_from(datagram, 13)});
        datagrams.push_back(
            {rig::sequence_of(datagram), rig::timestamp_of(datagram), datagram[12], datagram.size() / 188});
    }
    EXPECT_EQ(arrived, stream);
    // The last one waited, so its time is that of its first packet plus the delay.
    EXPECT_THAT(datagrams, ElementsAre(ElementsAre(0, 44, 0x04, 10), ElementsAre(1, 1044, 0x00, 10),
                                       ElementsAre(2, 1944, 0x00, 1)));

    // Number 1 now names the regrouped datagram, so the resend brings back its ten packets, not
    // the second unit.
    request_resend(1);
    ASSERT_THAT(sent(rig::is_resend), SizeIs(1));
    EXPECT_EQ(bytes_from(sent(rig::is_resend)[0], 12), bytes_from(media()[1], 12));
}

TEST_F(accumulation, compressed_and_plain_pieces_never_share_a_datagram)
{
    sink->set_accumulation(9000, 10);
    connect();
    // Compressed pieces are put together so that one decompression restores all three pictures.
    send(compressed_packet(picture(1)));
    send(compressed_packet(joined({picture(2), picture(3)})));
    send(source_packet(picture(4)));
    clock.advance(11ms);
    sink->flush_accumulator_if_due();

    ASSERT_THAT(media(), SizeIs(2));
    EXPECT_EQ(media()[0][12], 0x0C);
    bytes restored;
    ASSERT_TRUE(rig::decompress(bytes_from(media()[0], 13), restored));
    EXPECT_EQ(restored, joined({picture(1), picture(2), picture(3)}));
    EXPECT_EQ(bytes_from(media()[1], 12), joined({sync_header, picture(4)}));
}

TEST_F(accumulation, a_datagram_has_at_most_sixty_slices)
{
    // 20,000 bytes would hold 106 packets, so the limit of sixty takes effect first.
    sink->set_accumulation(20'000, 10);
    connect();
    for (std::uint16_t pts = 0; pts < 70; ++pts) send(source_packet(picture(pts)));
    clock.advance(11ms);
    sink->flush_accumulator_if_due();
    EXPECT_THAT(media(), ElementsAre(SizeIs(13 + 60 * 188), SizeIs(13 + 10 * 188)));
}

TEST_F(accumulation, an_encrypted_stream_ends_the_session)
{
    sink->set_accumulation(9000, 10);
    connect();
    EXPECT_FALSE(send(source_packet(unit, from_hex("14 0102030405"))));
    run_for(1ms);
    EXPECT_EQ(sink->status(), status_code::mtu_too_large);
    EXPECT_EQ(listener->failures, 1);
}

}  // namespace
}  // namespace vemo::test
