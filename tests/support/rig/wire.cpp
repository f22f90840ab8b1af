/*
 * Decodes and builds datagrams byte by byte, low byte first. A reader consumes a view from the
 * front, while a writer appends to a vector it owns. The free functions classify a datagram
 * through type_of and pick header fields at fixed offsets; fec_block_of indexes the bytes
 * directly, so its caller must pass a whole header.
 */
#include "support/rig/wire.h"

#include <algorithm>

namespace vemo::rig {

namespace {

constexpr std::size_t fixed_text_size = 128;

byte_view as_view(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::uint64_t reader::number(std::size_t width)
{
    const byte_view field = take(width);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field.size(); ++i) value |= std::uint64_t{field[i]} << (8 * i);
    return value;
}

byte_view reader::take(std::size_t size)
{
    // A failed read also empties the rest, so no later field is taken from a wrong offset.
    if (size > m_rest.size()) {
        m_ok = false;
        m_rest = {};
        return {};
    }
    const byte_view field = m_rest.first(size);
    m_rest = m_rest.subspan(size);
    return field;
}

bytes reader::list()
{
    const byte_view field = take(u16());
    return {field.begin(), field.end()};
}

std::string reader::text()
{
    const byte_view field = take(u16());
    return {field.begin(), field.end()};
}

std::string reader::fixed_text()
{
    const byte_view field = take(fixed_text_size);
    return {field.begin(), std::find(field.begin(), field.end(), 0)};
}

reader reader::block()
{
    // The length counts its own byte. A length of 0 wraps to the largest size, so take fails and
    // clears ok here, not in the returned reader.
    const std::size_t length = u8();
    return reader(take(length - 1));
}

writer& writer::number(std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) m_data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

writer& writer::raw(byte_view data)
{
    m_data.insert(m_data.end(), data.begin(), data.end());
    return *this;
}

writer& writer::text(std::string_view value)
{
    return list(as_view(value));
}

writer& writer::fixed_text(std::string_view value)
{
    const std::size_t end = m_data.size() + fixed_text_size;
    raw(as_view(value));
    // Pads with zeros, or cuts a longer text to 128 bytes.
    m_data.resize(end);
    return *this;
}

int type_of(byte_view datagram)
{
    if (datagram.size() < header_size) return packet_type::runt;
    // The second byte of a DTLS record is its major version, 0xfe, which no packet type can produce.
    if (datagram[0] >= 20 && datagram[0] <= 23 && datagram[1] == 0xfe) return packet_type::dtls;
    // The top bit is not part of the type; fec_block_of reads it as bit 8.
    return datagram[1] & 0x7f;
}

bool is_media(int type)
{
    return type == packet_type::media || type == packet_type::short_media || type == packet_type::upload;
}

bool is_resend(int type)
{
    return type == packet_type::resend || type == packet_type::short_resend;
}

bool is_fec(int type)
{
    return type == packet_type::fec_t || type == packet_type::fec_u;
}

bool is_control(int type)
{
    return type == packet_type::control || type == packet_type::encrypted_control;
}

std::uint16_t sequence_of(byte_view packet)
{
    return reader(packet, 2).u16();
}

std::uint32_t timestamp_of(byte_view packet)
{
    return reader(packet, 4).u32() & 0x7fffffff;
}

int fec_block_of(byte_view packet)
{
    const int top_bit = is_fec(type_of(packet)) ? packet[6] & 1 : packet[7] >> 7;
    // With 5 in byte 0 and both upper bits set, this gives 5 + 256 + 512 = 773.
    return packet[0] | (packet[1] >> 7) << 8 | top_bit << 9;
}

fec_place fec_place_of(byte_view packet, std::int64_t near)
{
    reader in(packet, 2);
    const std::int64_t first = extend_sequence(in.u16(), near);
    // The second field is the block's last sequence number. The 16-bit cast carries the count over
    // a wrap: 65534 to 3 gives 5 + 1 = 6.
    const int size = static_cast<std::uint16_t>(in.u16() - first) + 1;
    return {.first = first, .size = size, .index = in.u16() >> 1 & 0xff};
}

byte_view unwrapped(byte_view datagram)
{
    const int type = type_of(datagram);
    const bool wrapped = type == packet_type::bonded_data || type == packet_type::bonded_control;
    // A datagram shorter than a header is a runt to type_of, so subspan stays in range.
    return wrapped ? datagram.subspan(header_size) : datagram;
}

std::int64_t extend_sequence(std::uint16_t low_bits, std::int64_t near)
{
    // The signed 16-bit difference takes the shorter way round: near 65540 with low bits 65530
    // differs by -10, giving 65530.
    return near + static_cast<std::int16_t>(low_bits - static_cast<std::uint16_t>(near));
}

std::int64_t to_90khz(duration time)
{
    // Multiplying first keeps the precision: 1 ms is 1000 * 9 / 100 = 90 ticks.
    return std::chrono::duration_cast<std::chrono::microseconds>(time).count() * 9 / 100;
}

bytes from_hex(std::string_view text)
{
    bytes data;
    // An odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        data.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return data;
}

std::string to_hex(byte_view data)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : data) text.append({digits[byte >> 4], digits[byte & 15]});
    return text;
}

}  // namespace vemo::rig
