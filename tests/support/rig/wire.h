// The ground floor of the test rig: byte strings, little-endian fields and the 12-byte datagram header.
// The rig shares no code with the library, so that a wrong offset on one side cannot cancel out.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::rig {

using namespace std::chrono_literals;

using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;
using clock = std::chrono::steady_clock;
using time_point = clock::time_point;
using duration = clock::duration;

constexpr std::size_t header_size = 12;
constexpr std::size_t ts_packet_size = 188;

/// The low seven bits of a datagram's second byte.
namespace packet_type {
constexpr int fec_t = 'T';
constexpr int fec_u = 'U';
constexpr int media = 86;
constexpr int resend = 88;  ///< From the receiver, this type is a retransmission request.
constexpr int control = 0x60;
constexpr int upload = 97;
constexpr int encrypted_control = 0x63;
constexpr int bonded_data = 101;
constexpr int bonded_control = 102;
constexpr int short_media = 112;
constexpr int short_resend = 113;
constexpr int dtls = 254;  ///< Not a value on the wire: what `type_of` answers for a DTLS record.
constexpr int runt = 255;  ///< Likewise, for a datagram shorter than a header.
}  // namespace packet_type

/// Reads little-endian fields. Reading past the end gives zeros and clears `ok`.
class reader {
public:
    explicit reader(byte_view data, std::size_t offset = 0) : m_rest(data) { take(offset); }

    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }
    std::uint64_t number(std::size_t width);
    byte_view take(std::size_t size);
    /// A 16-bit length and that many bytes.
    bytes list();
    std::string text();
    /// A zero-filled text of 128 bytes.
    std::string fixed_text();
    /// The fields of a block whose first byte is its length.
    reader block();

    byte_view rest() const { return m_rest; }
    bool ok() const { return m_ok; }

private:
    byte_view m_rest;
    bool m_ok = true;
};

/// Appends little-endian fields to a growing byte string.
class writer {
public:
    writer& u8(std::uint64_t value) { return number(value, 1); }
    writer& u16(std::uint64_t value) { return number(value, 2); }
    writer& u32(std::uint64_t value) { return number(value, 4); }
    writer& u64(std::uint64_t value) { return number(value, 8); }
    writer& number(std::uint64_t value, std::size_t width);
    writer& raw(byte_view data);
    writer& list(byte_view data) { return u16(data.size()).raw(data); }
    writer& text(std::string_view value);
    writer& fixed_text(std::string_view value);
    writer& block(const writer& fields) { return u8(fields.data().size() + 1).raw(fields.data()); }

    const bytes& data() const { return m_data; }

private:
    bytes m_data;
};

int type_of(byte_view datagram);
bool is_media(int type);  ///< The first transmission of a stream's or an upload's packet.
bool is_resend(int type);
bool is_fec(int type);
bool is_control(int type);

/// The low 16 bits of a media packet's sequence number.
std::uint16_t sequence_of(byte_view packet);
/// The 31-bit, 90 kHz time stamp of a media packet or a bonded wrapper.
std::uint32_t timestamp_of(byte_view packet);
/// The 10-bit FEC block number of a media or FEC packet.
int fec_block_of(byte_view packet);
/// Where an FEC packet stands in its block.
struct fec_place {
    std::int64_t first = 0;  ///< The block's first sequence number, extended near a recent one.
    int size = 0;            ///< The media packets of the block.
    int index = 0;           ///< Among the block's FEC packets, from 0.
};
/// Reads an FEC packet's header; `near` is any recent sequence number.
fec_place fec_place_of(byte_view packet, std::int64_t near);
/// The packet inside a bonded wrapper; any other datagram as it is.
byte_view unwrapped(byte_view datagram);

/// The number nearest to `near` that ends in the given 16 bits.
std::int64_t extend_sequence(std::uint16_t low_bits, std::int64_t near);
std::int64_t to_90khz(duration time);

bytes from_hex(std::string_view text);
std::string to_hex(byte_view data);

}  // namespace vemo::rig
