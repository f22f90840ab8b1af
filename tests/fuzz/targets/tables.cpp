// Transport-stream packets into the field readers, the PAT and PMT readers, the PMT's rebuilding, and the
// repair that makes a PMT announce SCTE-35. No search finds a CRC, so a step can wrap its bytes in a section.

#include "fuzz/target.h"
#include "support/rig/wire.h"
#include "support/ts_builders.h"
#include "ts/source/ts_udp_source_2.h"
#include "ts/toolkit/pat_section.h"
#include "ts/toolkit/pes.h"
#include "ts/toolkit/pmt_section.h"

namespace vemo::fuzz {
namespace {

using namespace test;

enum class step { packet, buffer, section, rebuild, add_stream, inject, count };

class table_readers final : source_consumer {
public:
    table_readers() { m_source->start({}); }
    ~table_readers() { m_source->stop(); }

    // The tables see whole packets of 188 bytes and drop a shorter rest, while the source gets the
    // data uncut, rest included.
    void read(byte_view data)
    {
        // Each packet is copied out alone, so a reader that runs past its end leaves the copy and
        // does not quietly read on into the next packet.
        for (byte_view rest = data; rest.size() >= ts_packet_size; rest = rest.subspan(ts_packet_size))
            read_packet(bytes(rest.begin(), rest.begin() + ts_packet_size));
        m_source->send_direct(data, 0, 0);
    }

    // One byte of the script decides for each stream the PMT now has: bit 0 drops it, bit 1 takes
    // a new PID from the script, and bits 2 to 4 give the length of the language. So 12 keeps the
    // stream and its PID and sets "eee", since 12 >> 2 is 3.
    void rebuild(input& script)
    {
        pmt_section::pid_map map;
        for (const auto& [pid, entry] : m_pmt.elementary_streams()) {
            const std::uint8_t how = script.u8();
            if (how & 1) continue;
            map[pid] = {.pid = how & 2 ? script.u16() : pid, .language = std::string(how >> 2 & 7, 'e')};
        }
        if (m_pmt.set_pid_map(map) != pmt_rebuild_result::ok || map.empty()) return;

        pmt_section reader;
        // An empty packet list leaves this value as it is, and so fails the check below as well.
        psi_result result = psi_result::need_more;
        for (const ts_packet& packet : m_pmt.get_packets()) result = reader.add_packet(packet.data());
        require(result != psi_result::bad_crc && result != psi_result::need_more, "a rebuilt PMT is whole");
    }

    void add_stream(std::uint16_t pid) { m_pmt.add_es(pid, stream_type_scte35); }
    void inject(const bytes& packet) { m_source->inject_packet(packet); }

private:
    void read_packet(const bytes& packet)
    {
        ts_get_pcr(packet.data());
        ts_get_pes_timestamps(packet.data());
        ts_has_h264_sps(ts_get_payload(packet.data()));
        ts_has_hevc_sps(ts_get_payload(packet.data()));

        // Packets on every PID but the PAT's go to the PMT reader, so a script need not match the
        // PID that its PAT names.
        psi_section& table =
            ts_get_pid(packet.data()) == ts_pat_pid ? m_pat : static_cast<psi_section&>(m_pmt);
        // After an error the same packet is tried on an emptied table, since it may begin a
        // section even if it does not continue the last one.
        if (table.add_packet(packet.data()) == psi_result::error) {
            table.reset();
            table.add_packet(packet.data());
        }
        for (const ts_packet& kept : table.get_packets()) touch(kept);
        m_pmt.get_pcr_pid();
        m_pmt.get_program_number();
    }

    bool put_packet(const buffer_handle& packet, const buffer_handle&, const source_packet_info&) override
    {
        touch(packet.bytes());
        return true;
    }

    pat_section m_pat;
    pmt_section m_pmt;
    io_context m_io;
    std::shared_ptr<ts_udp_source_2> m_source = std::make_shared<ts_udp_source_2>(
        static_cast<source_consumer*>(this), m_io, ts_udp_source_2::options{.pmt_fixing = true});
};

bytes read_section(input& script)
{
    const std::uint8_t pid = script.u8();
    const std::uint8_t counter = script.u8();
    // The braces fix the order of these reads from left to right, and the seeds depend on it. The
    // third value is kept to 0 to 31, which is five bits.
    const section_header header{script.u8(), script.u8(), script.u8() % 32u, script.u8(), script.u8()};
    return section_packets(pid, section(header, script.list(1100)), counter);
}

void run(input script)
{
    // One set of readers lasts for the whole script, so a rebuild or an injected packet meets the
    // tables that earlier steps have left.
    table_readers readers;
    while (!script.empty()) {
        switch (script.choice<step>()) {
        case step::packet: readers.read(padded_packet(script.list(ts_packet_size))); break;
        case step::buffer: readers.read(script.list()); break;
        case step::section: readers.read(read_section(script)); break;
        case step::rebuild: readers.rebuild(script); break;
        case step::add_stream: readers.add_stream(script.u16()); break;
        default: readers.inject(padded_packet(script.list(ts_packet_size)));
        }
    }
}

std::vector<bytes> seeds()
{
    const auto with = [](step what, const bytes& data) {
        return rig::writer().u8(int(what)).list(data).data();
    };
    const auto table = [](std::uint8_t pid, std::uint8_t id, const bytes& body) {
        return rig::writer().u8(int(step::section)).raw(bytes{pid, 0, id, 1, 0, 0, 0}).list(body).data();
    };
    // Program 1 has its PMT on PID 32: 0xe020 without its three reserved bits is 0x20.
    const bytes pat = table(0, 0, from_hex("0001 e020"));
    const bytes head = from_hex("e021 f000");
    const bytes streams = join({es_entry(0x1B, 33), es_entry(0x0F, 34, from_hex("0a04 656e6700"))});
    const bytes rebuild{int(step::add_stream), 40, 0, int(step::rebuild), 0, 12};
    // The cue is on PID 0x23, which is 35. Of the PMTs below, only the second lists that PID, as
    // stream type 0x86.
    const bytes cue = with(step::inject, from_hex("47402310 00 fc3011"));
    const bytes pes =
        with(step::packet, from_hex("47402110 000001e0 0000 80c00a 3100010001 1100010001 0000000167"));
    const bytes small_pmt = section_packets(32, pmt(33, streams));

    // The third PMT section takes 8 + 4 + 5 + 160 + 4 = 181 bytes, and 186 of the packet's 188
    // with the packet header and the pointer byte. One more stream entry, of at least 5 bytes,
    // needs a second packet.
    return {
        join({pat, table(32, 2, join({head, streams})), rebuild, cue, pes}),
        join({pat, table(32, 2, join({head, es_entry(0x86, 35, long_descriptors(3))})), cue, rebuild, pes}),
        join({pat, table(32, 2, join({head, es_entry(0x1B, 33, join({{0x80, 158}, bytes(158)}))})), cue}),
        join({pat, with(step::buffer, rtp_packet(1, 0, join({small_pmt, pcr_packet(33, 1)})))})};
}

const target tables("tables", run, seeds);

}  // namespace
}  // namespace vemo::fuzz
