/*
 * Checks the functions that read and write single fields of transport packets, PES headers and PSI
 * tables. Most tests compare with bytes written out in hex, so an error shared by a writer and its
 * reader can't cancel out. The rest probe the limits of a packet: lengths taken from the data must
 * not lead a reader past byte 187.
 */
#include "ts/toolkit/ts_packet.h"

#include <gtest/gtest.h>

#include "support/ts_builders.h"
#include "ts/toolkit/crc32.h"
#include "ts/toolkit/pes.h"
#include "ts/toolkit/psi_writers.h"

namespace vemo::test {
namespace {

TEST(crc32, matches_the_published_check_value)
{
    const byte_view digits = bytes_of("123456789");
    EXPECT_EQ(crc32_mpeg2(digits), 0x0376E6E7u);
    // An empty view into real memory gives the start value of the CRC, while a view without any
    // memory gives 0.
    EXPECT_EQ(crc32_mpeg2(digits.first(0)), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_mpeg2({}), 0u);
}

TEST(ts_packet, writers_change_only_their_own_bits)
{
    // The background is all ones, so bits that a writer should leave alone stay visible. In a1,
    // the top and third bits are left over from it. The counter 0x15 is cut to four bits and must
    // not spill into the adaptation bits: ef becomes e5.
    bytes packet = padded_packet({0});
    ts_set_sync_byte(packet.data());
    ts_set_pusi(packet.data(), false);
    ts_set_pid(packet.data(), 0x0123);
    ts_set_adaptation_field_control(packet.data(), ts_afc_adaptation);
    ts_set_continuity_counter(packet.data(), 0x15);
    EXPECT_EQ(packet, padded_packet(from_hex("47 a1 23 e5")));

    ts_set_null_pid(packet.data());
    // Besides the PID, this changes e5 to 15: scrambling bits cleared, payload only, counter 5
    // kept.
    EXPECT_EQ(packet, padded_packet(from_hex("47 bf ff 15")));
}

TEST(ts_packet, pcr_is_written_with_stuffing_behind_it_and_read_back)
{
    // A PCR is a 33-bit base in units of 300 ticks plus a remainder: 300 is base 1 and 0, 299 is
    // base 0 and 0x12B. At 300 << 33 the base wraps to 0. Flags 0x90 combine discontinuity and
    // PCR.
    const struct {
        std::int64_t ticks;
        const char* field;
        ts_pcr read;
    } cases[] = {
        {300, "08 90 00000000fe00 ff 00", {1, 0}},
        {299, "08 90 000000007f2b ff 00", {0, 299}},
        {(300ll << 33) - 1, "08 90 ffffffffff2b ff 00", {ts_timestamp_mask, 299}},
        {300ll << 33, "08 90 000000007e00 ff 00", {0, 0}},
    };
    for (const auto& c : cases) {
        bytes packet = from_hex("47 00 21 30 08");
        packet.resize(ts_packet_size);
        ts_af_set_discontinuity(&packet[4]);
        ts_af_set_pcr(&packet[4], c.ticks);
        // One byte of flags and six of PCR leave one of the eight for stuffing. The 00 behind it
        // is payload and must stay untouched.
        ts_af_fill_stuffing(&packet[4]);
        EXPECT_EQ(to_hex(byte_view(packet).subspan(4, 10)), to_hex(from_hex(c.field)));

        const auto pcr = ts_get_pcr(packet.data());
        ASSERT_TRUE(pcr);
        EXPECT_EQ(std::pair(pcr->base, pcr->extension), std::pair(c.read.base, c.read.extension));
    }
}

TEST(ts_packet, has_no_pcr_unless_all_of_it_is_in_the_packet)
{
    // In order: wrong sync byte, null PID, no adaptation field, a field of 6 bytes where flags and
    // PCR need 7, PCR flag not set, and a field of 184 bytes that ends beyond the packet.
    for (const char* start : {"46 0021 30 07 10", "47 1fff 30 07 10", "47 0021 10 07 10", "47 0021 30 06 10",
                              "47 0021 30 07 00", "47 0021 30 b8 10"})
        EXPECT_FALSE(ts_get_pcr(padded_packet(from_hex(start)).data())) << start;
}

TEST(ts_packet, finds_whole_packets_bare_or_behind_rtp)
{
    const bytes two = join({null_packet(), null_packet()});
    EXPECT_TRUE(is_ts_aligned(two));
    EXPECT_FALSE(is_ts_aligned(byte_view(two).first(375)));
    EXPECT_FALSE(is_ts_aligned(join({null_packet(), bytes(188)})));

    EXPECT_EQ(rtp_ts_payload_offset(rtp_packet(1, 2, two)), 12u);
    // An offset of 0 means that no packets were found, here because of the payload type and next
    // because of one byte too many.
    EXPECT_EQ(rtp_ts_payload_offset(rtp_packet(1, 2, two, 96)), 0u);
    EXPECT_EQ(rtp_ts_payload_offset(rtp_packet(1, 2, join({two, {0}}))), 0u);

    bytes extended = rtp_packet(1, 2, join({from_hex("00000001 bede0001 00000000"), two}));
    // 0x91 announces an extension and one contributing source: 12 + 4 + 4 bytes of extension
    // header + 4 of its data = 24.
    extended[0] = 0x91;
    EXPECT_EQ(rtp_ts_payload_offset(extended), 24u);
    // This extension ends one whole packet beyond the datagram.
    extended[19] = 1 + 3 * 47;
    // The offset would be 24 + 3 * 188 = 588 in a datagram of 400 bytes. The remainder, -188, is
    // still a multiple of the packet size, so a check for whole packets alone is not enough.
    EXPECT_EQ(rtp_ts_payload_offset(extended), 0u);
}

TEST(pes, time_stamps_are_written_and_read_in_all_33_bits)
{
    bytes packet = from_hex("47 4021 30 01 00");
    packet.resize(ts_packet_size);
    // The adaptation field takes bytes 4 and 5, so the PES header starts at 6 and its optional
    // part at 12.
    pes_writer pes(&packet[6]);
    pes.set_start_code();
    pes.set_stream_id(pes_stream_id_video);
    pes.set_packet_length(0x1234);
    pes_optional_writer header(&packet[12]);
    header.set_marker();
    header.set_data_alignment();
    header.set_pts_dts_flags(pts_dts_flags::pts_and_dts);
    header.set_header_data_length(10);
    // Uses bit 32 as well: the top three bits are 100, which with the prefix 3 and a marker bit
    // make the first byte 0x39.
    header.set_pts(0x1'2345'6789);
    header.set_dts(90'000);
    EXPECT_EQ(to_hex(byte_view(packet).subspan(6, 19)), "000001e0123484c00a398d15cf13110005bf21");

    const auto times = ts_get_pes_timestamps(packet.data());
    ASSERT_TRUE(times);
    EXPECT_TRUE(times->is_video);
    EXPECT_EQ(times->offset, 6u);
    EXPECT_EQ(times->pts, 0x1'2345'6789u);
    EXPECT_EQ(times->dts, 90'000u);
}

TEST(pes, reads_only_the_time_stamps_that_are_there)
{
    const auto read = [](const char* start) {
        return ts_get_pes_timestamps(padded_packet(from_hex(start)).data());
    };
    const auto audio = read("47 4022 10 000001c0 0000 8080 05 210005bf21").value();
    EXPECT_FALSE(audio.is_video);
    EXPECT_EQ(audio.pts, 90'000u);
    EXPECT_FALSE(audio.dts);

    // Without the flag there is a result but no time. Stream id 0xBE is padding and has no
    // optional header, so the same bytes behind it are not a time stamp. Without a unit start
    // there is no result at all.
    EXPECT_FALSE(read("47 4022 10 000001c0 0000 8000 00").value().pts);
    EXPECT_FALSE(read("47 4022 10 000001be 0000 8080 05 210005bf21").value().pts);
    EXPECT_FALSE(read("47 0022 10 000001c0 0000 8080 05 210005bf21"));
}

TEST(pes, an_adaptation_field_of_any_length_never_leads_past_the_packet)
{
    for (unsigned length = 0; length < 256; ++length) {
        bytes packet = join({from_hex("47 4021 30"), big_endian(length, 1), bytes(length),
                             from_hex("000001e0 0000 80c0 0a 310005bf21 110005bf21")});
        packet = bytes(padded_packet(packet));
        // Drops spare capacity, so that a memory checker can notice a read behind the packet.
        packet.shrink_to_fit();
        // The header with both time stamps takes 9 + 5 + 5 = 19 bytes, so 164 is the longest
        // adaptation field that leaves room for it.
        EXPECT_EQ(ts_get_pes_timestamps(packet.data()).has_value(), 5 + length + 19 <= ts_packet_size)
            << length;
        // The first byte behind the field is 00 and serves as the pointer. The section then starts
        // at 6 + length, and 181 puts it on the last byte, 187.
        EXPECT_EQ(psi_pointer(packet.data()).section_start(), length <= 181 ? &packet[6 + length] : nullptr);
    }
}

TEST(pes, finds_sequence_parameter_sets_near_the_start)
{
    // Five bytes at offset 182 end at 187 and are found; at 183 they are not. H.264 is recognised
    // only behind the four-byte start code, HEVC also behind the three-byte one. A start code with
    // nothing behind it matches neither.
    const struct {
        std::size_t offset;
        const char* data;
        bool h264;
        bool hevc;
    } cases[] = {
        {0, "00000001 67", true, false},    {182, "00000001 67", true, false},
        {183, "00000001 67", false, false}, {3, "000001 67 00", false, false},
        {3, "00000001 68", false, false},   {3, "00000001 42", false, true},
        {3, "000001 42 01", false, true},   {3, "00000001", false, false},
    };
    for (const auto& c : cases) {
        const bytes data = join({bytes(c.offset, 0xAA), from_hex(c.data)});
        EXPECT_EQ(ts_has_h264_sps(data), c.h264) << c.offset << ' ' << c.data;
        EXPECT_EQ(ts_has_hevc_sps(data), c.hevc) << c.offset << ' ' << c.data;
    }
}

TEST(psi_writers, write_a_pat_and_a_pmt_over_any_background)
{
    // Zeros reveal a bit that a writer fails to set, ones a bit that it fails to clear.
    for (const int background : {0x00, 0xFF}) {
        bytes pat(16, static_cast<std::uint8_t>(background));
        pat_writer pat_fields(pat.data());
        pat_fields.set_fixed_fields();
        // The section length counts what follows its own field: 16 - 3 = 13 here, and 24 - 3 = 21
        // for the PMT below.
        pat_fields.set_section_length(13);
        pat_fields.set_transport_stream_id(1);
        pat_fields.set_version(0);
        pat_fields.set_program_number(1);
        pat_fields.set_program_map_pid(0x1000);
        pat_fields.set_crc(crc32_mpeg2(byte_view(pat).first(12)));
        EXPECT_EQ(to_hex(pat), "00b00d0001c100000001f0002ab104b2");  // As ffmpeg writes it.

        bytes table(24, static_cast<std::uint8_t>(background));
        pmt_writer header(table.data());
        header.set_fixed_fields();
        header.set_section_length(21);
        header.set_program_number(1);
        header.set_version(3);
        header.set_pcr_pid(0x100);
        header.set_program_info_length(0);
        pmt_es_writer entry(&table[12]);
        entry.set_stream_type(0x1B);
        entry.set_elementary_pid(0x100);
        entry.set_es_info_length(3);
        descriptor_writer descriptor(&table[17]);
        descriptor.set_tag(0x52);
        descriptor.set_length(1);
        descriptor.set_payload(bytes{7});
        // Comes last because it covers everything before it: 12 bytes of header, 5 of the entry
        // and 3 of the descriptor, so the CRC sits at 20.
        header.set_crc(17 + descriptor.total_size(), crc32_mpeg2(byte_view(table).first(20)));
        EXPECT_EQ(table, pmt(0x100, es_entry(0x1B, 0x100, {0x52, 1, 7}), 3));
    }
}

}  // namespace
}  // namespace vemo::test
