/*
 * Feeds PAT and PMT packets to the section parsers and checks the result for each packet, the
 * parsed contents and the packets that a rebuilt PMT yields. The helpers build sections with valid
 * checksums, and single bytes are then altered to cause a chosen failure. A PMT has to be received
 * whole before it can be rebuilt, and the rebuild starts from the received section. The last test
 * passes a modified stream through ffprobe as an outside judge.
 */
#include <gmock/gmock.h>

#include "support/process.h"
#include "support/ts_builders.h"
#include "ts/toolkit/pat_section.h"
#include "ts/toolkit/pmt_section.h"

namespace vemo::test {
namespace {

using enum psi_result;
using testing::ElementsAre;
using testing::Key;
using testing::Pair;

constexpr unsigned pmt_pid = 0x20;

// Returns one result per packet. The input must be a whole number of packets, since each call is
// handed a pointer to a full one.
std::vector<psi_result> offer(psi_section& table, const bytes& packets)
{
    std::vector<psi_result> results;
    for (std::size_t at = 0; at < packets.size(); at += ts_packet_size)
        results.push_back(table.add_packet(&packets[at]));
    return results;
}

bytes listed(const psi_section& table)
{
    bytes all;
    for (const ts_packet& packet : table.get_packets()) all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

// Each program takes four bytes: a 16-bit number, three reserved bits and a 13-bit PID. So 0001
// e020 is program 1 on PID 0x20.
bytes pat(const section_header& header, const char* programs)
{
    return section_packets(0, section(header, from_hex(programs)));
}

// Works on its own copy, so the good packets can serve for several cases. An index past the end
// throws.
bytes with_byte(bytes data, std::size_t at, std::uint8_t value)
{
    data.at(at) = value;
    return data;
}

TEST(pat_section, gathers_the_sections_of_one_table_and_drops_them_when_it_changes)
{
    pat_section table;
    EXPECT_THAT(offer(table, pat({.last_number = 1}, "0000 e010 0001 e020")), ElementsAre(section_complete));
    EXPECT_THAT(offer(table, pat({.number = 1, .last_number = 1}, "0002 e030")), ElementsAre(table_complete));
    // A repeat of a known section reports the state of the whole table, which is still complete.
    EXPECT_THAT(offer(table, pat({.last_number = 1}, "0000 e010 0001 e020")), ElementsAre(table_complete));
    EXPECT_THAT(table.programs(), ElementsAre(Pair(0, 0x10), Pair(1, 0x20), Pair(2, 0x30)));

    // The three changes are a new version, a new id, and other content under an unchanged header.
    // The first two arrive as section 1 of 0 to 1: had the old section 0 been kept, the result
    // would be table_complete instead of section_complete.
    for (const section_header& changed :
         {section_header{.version = 1, .number = 1, .last_number = 1},
          section_header{.id = 2, .number = 1, .last_number = 1}, section_header{.last_number = 1}}) {
        offer(table, pat({.last_number = 1}, "0001 e020"));
        EXPECT_THAT(offer(table, pat(changed, "0005 e050")), ElementsAre(section_complete));
        EXPECT_THAT(table.programs(), ElementsAre(Pair(5, 0x50)));
    }
}

TEST(pat_section, reads_a_repeated_section_again_after_a_reset)
{
    pat_section table;
    offer(table, pat({}, "0001 e020"));
    table.reset();
    EXPECT_TRUE(table.programs().empty());
    EXPECT_TRUE(table.get_packets().empty());
    // The same bytes as before the reset must be parsed anew. Checking the programs as well shows
    // that they were not merely recognised as a repeat.
    EXPECT_THAT(offer(table, pat({}, "0001 e020")), ElementsAre(table_complete));
    EXPECT_THAT(table.programs(), ElementsAre(Pair(1, 0x20)));
}

TEST(pmt_section, refuses_damaged_sections_however_often_they_repeat)
{
    const bytes good = section_packets(pmt_pid, pmt(0x21, es_entry(0x1B, 0x21)));
    const bytes two_packets = section_packets(pmt_pid, pmt(0x21, es_entry(0x1B, 0x21, long_descriptors(2))));
    const auto with_body = [](const char* body) {
        return section_packets(pmt_pid, section({.table_id = 2}, from_hex(body)));
    };
    // In a packet, byte 4 is the pointer, 5 the table id, 6 and 7 the section length, and 13 the
    // start of the PMT body. Pointer 182 puts the section at 5 + 182 = 187, leaving one byte of it
    // in the packet. 0xB4 makes the length at least 0x400, above the limit of 1021. Byte 375 is
    // the last one of the second packet, outside the section and its CRC.
    const struct {
        const char* what;
        bytes packets;
        psi_result result;
    } cases[] = {
        {"no sync byte", with_byte(good, 0, 0), bad_packet},
        {"no section start", with_byte(good, 1, 0), ignored},
        {"pointer past the packet", with_byte(good, 4, 182), bad_packet},
        {"section too long", with_byte(good, 6, 0xB4), bad_packet},
        {"wrong CRC", with_byte(good, 13, 0), bad_crc},
        {"wrong stuffing", with_byte(two_packets, 375, 0), error},
        {"a PAT", pat({}, "0001 e020"), wrong_table},
        {"a private table", section_packets(pmt_pid, section({.table_id = 0xC0}, bytes(4))), error},
        {"half a header", with_body("e021"), error},
        {"program info past the end", with_body("e021 f001"), error},
        {"descriptors past the end", with_body("e021 f000 1be021f000 0fe022f001"), error},
        {"bytes left over", with_body("e021 f000 1be021f000 0000"), error},
    };
    for (const auto& c : cases) {
        pmt_section table;
        EXPECT_EQ(offer(table, c.packets).back(), c.result) << c.what;
        // The second offer must fail like the first; a refused section may not be remembered as
        // already seen.
        EXPECT_EQ(offer(table, c.packets).back(), c.result) << c.what;
        EXPECT_TRUE(table.elementary_streams().empty()) << c.what;
        EXPECT_EQ(table.rebuild_for_pids({0x21}), pmt_rebuild_result::no_section) << c.what;
        // A good section is accepted right after the damaged one, without a reset.
        EXPECT_EQ(offer(table, good).back(), table_complete) << c.what;
    }
}

TEST(pmt_section, reassembles_a_long_section_and_needs_a_reset_after_a_lost_packet)
{
    const bytes packets = section_packets(
        pmt_pid, pmt(0x21, join({es_entry(0x1B, 0x21, long_descriptors(4)), es_entry(0x0F, 0x21)})));
    pmt_section table;
    table.add_packet(packets.data());
    // The first packet comes again where the second was due, so a section starts while another is
    // unfinished.
    EXPECT_EQ(table.add_packet(packets.data()), error);

    table.reset();
    EXPECT_THAT(offer(table, packets), ElementsAre(need_more, need_more, table_complete));
    EXPECT_EQ(listed(table), packets);
    EXPECT_EQ(table.get_pcr_pid(), 0x21);
    EXPECT_EQ(table.get_program_number(), 1);
    ASSERT_THAT(table.elementary_streams(), ElementsAre(Key(0x21)));
    EXPECT_EQ(table.elementary_streams().at(0x21).stream_type, 0x1B) << "the first entry of a PID counts";
}

TEST(pmt_section, rebuilds_with_added_streams_one_version_up)
{
    // The added entry is what pushes the section into a second packet.
    const bytes streams = join({es_entry(0x1B, 0x21, long_descriptors(1)), es_entry(0x0F, 0x22, bytes(54))});
    pmt_section table;
    ASSERT_THAT(offer(table, section_packets(pmt_pid, pmt(0x21, streams, 31))), ElementsAre(table_complete));

    // The PAT PID, the null PID and a PID that the table already lists are refused.
    for (const std::uint16_t taken : {ts_pat_pid, ts_null_pid, std::uint16_t{0x22}})
        EXPECT_FALSE(table.add_es(taken, stream_type_scte35));
    EXPECT_TRUE(table.add_es(0x23, stream_type_scte35));
    // 0x99 is not in the table and is passed over. The added 0x23 is not in this list, yet it
    // appears in the result, behind the received streams.
    ASSERT_EQ(table.rebuild_for_pids({0x21, 0x22, 0x99}), pmt_rebuild_result::ok);

    // The version has five bits, so one above 31 is 0.
    const bytes expected = section_packets(pmt_pid, pmt(0x21, join({streams, es_entry(0x86, 0x23)}), 0));
    // Byte 3 of the second packet is 0x10: payload only, counter 0. Whoever sends rebuilt packets
    // has to set their continuity counters.
    EXPECT_EQ(listed(table), with_byte(expected, ts_packet_size + 3, 0x10));
}

TEST(pmt_section, moves_drops_and_tags_streams)
{
    const bytes received = join({es_entry(0x0F, 0x100, from_hex("0a04 64657500 520107")),
                                 es_entry(0x0F, 0x101), es_entry(0x1B, 0x102)});
    pmt_section table;
    offer(table,
          section_packets(pmt_pid, section({.table_id = 2}, join({from_hex("e100 f003 050141"), received}))));
    // The map also selects: 0x102 is missing from it and gets dropped. A fourth character in the
    // language is the audio type, so "fra\x03" becomes 66 72 61 03, while "eng" is filled up with
    // 00.
    ASSERT_EQ(table.set_pid_map({{0x100, {0x200, "eng"}}, {0x101, {0x201, "fra\x03"}}},
                                {.output_pid = 0x30, .pcr_pid = 0x200, .program_number = 7}),
              pmt_rebuild_result::ok);

    // The old language descriptor is gone and the new one stands behind the descriptors that were
    // kept. The program's own descriptor, 050141, passes through unchanged.
    const bytes body =
        join({from_hex("e200 f003 050141"), es_entry(0x0F, 0x200, from_hex("520107 0a04 656e6700")),
              es_entry(0x0F, 0x201, from_hex("0a04 66726103"))});
    EXPECT_EQ(listed(table), section_packets(0x30, section({.table_id = 2, .id = 7, .version = 1}, body)));
}

TEST(pmt_section, keeps_the_received_packets_when_the_rebuild_is_too_long)
{
    pmt_section table;
    // Five packets hold at most 183 + 4 * 184 = 919 bytes of a section, so six mean that this one
    // is close to the limit. The six bytes of a language descriptor push it over.
    offer(table, section_packets(pmt_pid, pmt(0x21, es_entry(0x1B, 0x21, long_descriptors(10)))));
    EXPECT_EQ(table.set_pid_map({{0x21, {0x21, "eng"}}}), pmt_rebuild_result::too_long);
    EXPECT_EQ(table.received_packets().size(), 6u);
    // The failed rebuild did no harm to the received section, so one without the language still
    // works.
    EXPECT_EQ(table.rebuild_for_pids({0x21}), pmt_rebuild_result::ok);
}

TEST(pmt_section, a_customised_table_shows_in_ffprobe)
{
    const temp_dir directory;
    run("ffmpeg -v error -f lavfi -i sine=d=1 -c:a mp2 " + directory.file("in.ts"));
    bytes stream = read_file(directory.file("in.ts"));

    pat_section programs;
    pmt_section table;
    for (std::size_t at = 0; at < stream.size(); at += ts_packet_size) {
        std::uint8_t* packet = &stream[at];
        const std::uint16_t pid = ts_get_pid(packet);
        if (pid == ts_pat_pid) {
            ASSERT_EQ(programs.add_packet(packet), table_complete);
        } else if (pid == 0x100) {
            // The audio packets move to the PID that the new PMT announces. They carry the PCR
            // too, which is why pcr_pid moves with them.
            ts_set_pid(packet, 0x345);
        } else if (!programs.programs().empty() && pid == programs.programs().at(1)) {
            // Every PMT packet must complete the table by itself, because only the first rebuilt
            // packet is copied back into the stream.
            ASSERT_EQ(table.add_packet(packet), table_complete);
            ASSERT_EQ(table.set_pid_map({{0x100, {0x345, "fin"}}}, {.pcr_pid = 0x345}),
                      pmt_rebuild_result::ok);
            // Read before the copy overwrites it, so that the stream's counters stay continuous.
            const unsigned counter = ts_get_continuity_counter(packet);
            std::ranges::copy(table.get_packets().front(), packet);
            ts_set_continuity_counter(packet, counter);
        }
    }
    const std::string report = run("ffprobe -v error -show_programs " + directory.write("out.ts", stream));
    // 837 is 0x345 in decimal.
    for (const char* line : {"pcr_pid=837", "id=0x345", "codec_name=mp2", "language=fin"})
        EXPECT_THAT(report, testing::HasSubstr(line));
}

}  // namespace
}  // namespace vemo::test
