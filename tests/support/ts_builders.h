// Hand-made transport-stream packets, PSI sections and RTP datagrams. Nothing here uses the library's
// writers.
#pragma once

#include <algorithm>

#include "support/bytes.h"

namespace vemo::test {

inline bytes join(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Keeps the low `size` bytes, highest first, and drops what is above them: `big_endian(0x1234, 2)`
// gives 12 34.
inline bytes big_endian(std::uint64_t value, int size)
{
    bytes out;
    while (size-- > 0) out.push_back(static_cast<std::uint8_t>(value >> (8 * size)));
    return out;
}

/// A packet that begins with `start` and is filled up with 0xFF.
inline bytes padded_packet(bytes start)
{
    start.resize(188, 0xFF);
    return start;
}

inline bytes null_packet()
{
    return padded_packet(from_hex("471fff10"));
}

/// A packet whose payload does not compress.
inline bytes media_packet(unsigned pid, unsigned counter = 0)
{
    // The header has the sync byte, the PID from bit 8 up, 0x10 for payload without adaptation
    // field, and the continuity counter in the low four bits. PID 0x21 with counter 17 gives 47 00
    // 21 11.
    return join({big_endian(0x47000010 | pid << 8 | counter % 16, 4), random_bytes(184, pid + counter)});
}

inline bytes pcr_packet(unsigned pid, std::uint64_t base)
{
    // 0x20 means adaptation field without payload. Its length of 183 fills the packet behind the
    // four header bytes and the length byte, and 0x10 flags the PCR. The shift by 15 leaves room
    // for 6 reserved bits and the 9-bit extension, all zero here.
    return padded_packet(
        join({big_endian(0x47000020 | pid << 8, 4), {183, 0x10}, big_endian(base << 15, 6)}));
}

inline bytes with_crc(const bytes& content)
{
    // The MPEG-2 CRC: highest bit first, starting from all ones, with no final inversion. Running
    // it over content and CRC together therefore gives zero.
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : content) {
        crc ^= std::uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = crc << 1 ^ (crc >> 31 ? 0x04C11DB7 : 0);
    }
    return join({content, big_endian(crc, 4)});
}

struct section_header {
    std::uint8_t table_id = 0;
    unsigned id = 1;  ///< transport_stream_id or program_number.
    unsigned version = 0;
    std::uint8_t number = 0;
    std::uint8_t last_number = 0;
};

inline bytes section(const section_header& header, const bytes& body)
{
    // The length counts what follows its own field: five more header bytes, the body and four
    // bytes of CRC. A body of 4 bytes gives B0 0D. In the version byte, 0xC1 sets the reserved
    // bits and the current flag, so version 3 gives C7.
    const bytes content = join({{header.table_id},
                                big_endian(0xB000 + body.size() + 9, 2),
                                big_endian(header.id, 2),
                                big_endian(0xC1 | header.version << 1, 1),
                                {header.number, header.last_number},
                                body});
    return with_crc(content);
}

inline bytes es_entry(std::uint8_t type, unsigned pid, const bytes& descriptors = {})
{
    return join(
        {{type}, big_endian(0xE000 | pid, 2), big_endian(0xF000 | descriptors.size(), 2), descriptors});
}

/// Private descriptors of 100 bytes each.
inline bytes long_descriptors(unsigned count)
{
    bytes all;
    // Tag and length take two bytes, so 98 bytes of content make 100.
    for (unsigned i = 0; i < count; ++i) all = join({all, {0x80, 98}, random_bytes(98, i)});
    return all;
}

inline bytes pmt(unsigned pcr_pid, const bytes& entries, unsigned version = 0)
{
    return section({.table_id = 2, .version = version},
                   join({big_endian(0xE000 | pcr_pid, 2), from_hex("f000"), entries}));
}

/// The packets of one section, back to back.
inline bytes section_packets(unsigned pid, const bytes& content, unsigned first_counter = 0)
{
    // The zero is the pointer field: the section starts right behind it. It takes a byte of the
    // first packet, so 200 bytes of content need two packets, with 184 and 17 bytes of payload.
    const bytes payload = join({{0}, content});
    bytes all;
    for (std::size_t at = 0; at < payload.size(); at += 184) {
        const auto part = std::span(payload).subspan(at, std::min<std::size_t>(184, payload.size() - at));
        // 0x40 in the second byte marks the packet in which the section starts.
        const unsigned header = (at == 0 ? 0x47400010 : 0x47000010) | pid << 8 | first_counter++ % 16;
        all = join({all, padded_packet(join({big_endian(header, 4), {part.begin(), part.end()}}))});
    }
    return all;
}

inline bytes rtp_packet(unsigned sequence, std::uint32_t timestamp, const bytes& payload,
                        std::uint8_t type = 33)
{
    return join(
        {{0x80, type}, big_endian(sequence, 2), big_endian(timestamp, 4), from_hex("0000abcd"), payload});
}

/// The row or column FEC packet over `count` of the RTP packets, from index `first` on in steps of `step`.
inline bytes fec_packet(const std::vector<bytes>& media, std::size_t first, std::uint8_t step,
                        std::uint8_t count)
{
    // The XOR covers the RTP headers too, since the recovery fields below come from them. Shorter
    // packets count as padded with zeros.
    bytes sum(12, 0);
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bytes& packet = media.at(first + i * step);
        sum.resize(std::max(sum.size(), packet.size()));
        for (std::size_t at = 0; at < packet.size(); ++at) sum[at] ^= packet[at];
        // Leaves out the 12-byte RTP header, so no packet may be shorter than that.
        length ^= packet.size() - 12;
    }
    const std::uint8_t row_bit = step == 1 ? 0x40 : 0;
    return rtp_packet(0, 0,
                      join({{media[first][2], media[first][3]},
                            big_endian(length, 2),
                            {sum[1], 0, 0, 0, sum[4], sum[5], sum[6], sum[7], row_bit, step, count, 0},
                            {sum.begin() + 12, sum.end()}}),
                      96);
}

}  // namespace vemo::test
