/*
 * Supplies the packet formats that a reorder filter can work with. Each policy owns an accessor
 * that reads the sequence number from the header, and the base accessor does the wrapping
 * arithmetic for the width it was given. A policy's checks have to pass before `sequence_of`,
 * which reads header bytes without looking at the size.
 */
#include "core/common/security/reorder_policy.h"

#include "core/common/protocol/packet_type.h"
#include "core/common/security/dtls_record.h"

namespace vemo {
namespace {

struct dtls_sequence_accessor final : sequence_accessor {
    dtls_sequence_accessor() : sequence_accessor(32) {}

    std::uint32_t sequence_of(byte_view packet) const override
    {
        // A DTLS record header keeps its 48-bit number in bytes 5 to 10, so the low 32 bits start
        // at 7. The epoch before it is not read.
        constexpr std::size_t low_half_offset = 7;
        return load_be<std::uint32_t>(&packet[low_half_offset]);
    }
};

std::uint32_t short_sequence_of(byte_view packet)
{
    return load_le<std::uint16_t>(&packet[2]);
}

struct sequence16_accessor final : sequence_accessor {
    sequence16_accessor() : sequence_accessor(16) {}

    std::uint32_t sequence_of(byte_view packet) const override { return short_sequence_of(packet); }
};

struct extended_sequence_accessor final : sequence_accessor {
    extended_sequence_accessor() : sequence_accessor(32) {}

    /// The upper half is spread over the bits that the other header fields leave free.
    std::uint32_t sequence_of(byte_view packet) const override
    {
        // Bytes 0, 1, 7 and 11 give 8, 1, 1 and 6 bits. A short number of 5 with byte 0 at 1 and
        // the other bits clear gives 65541.
        const auto byte = [&](std::size_t index) { return std::uint32_t{packet[index]}; };
        return short_sequence_of(packet) | byte(0) << 16 | (byte(1) >> 7) << 24 | (byte(7) >> 7) << 25 |
               (byte(11) & 0x3f) << 26;
    }
};

std::unique_ptr<sequence_accessor> make_media_accessor(bool extended)
{
    if (extended) return std::make_unique<extended_sequence_accessor>();
    return std::make_unique<sequence16_accessor>();
}

}  // namespace

std::uint32_t sequence_accessor::advance(std::uint32_t sequence, std::int32_t steps) const
{
    // The shifts cut the sum to the accessor's width: with 16 bits, 65535 plus 1 gives 0, and 0
    // minus 1 gives 65535.
    return (sequence + static_cast<std::uint32_t>(steps)) << m_unused_bits >> m_unused_bits;
}

std::int32_t sequence_accessor::distance(std::uint32_t a, std::uint32_t b) const
{
    // The signed right shift spreads the top bit of the narrow difference. With 16 bits, 2 against
    // 65535 gives 3, and the reverse gives -3. Numbers exactly half the range apart give -32768
    // both ways.
    return static_cast<std::int32_t>((a - b) << m_unused_bits) >> m_unused_bits;
}

dtls_reorder_policy::dtls_reorder_policy() : reorder_policy(std::make_unique<dtls_sequence_accessor>()) {}

bool dtls_reorder_policy::is_data_packet(byte_view packet) const
{
    return packet.size() >= dtls_record_header_size;
}

default_reorder_policy::default_reorder_policy(bool extended_sequence)
    : reorder_policy(make_media_accessor(extended_sequence))
{}

bool default_reorder_policy::is_data_packet(byte_view packet) const
{
    // The size test guards the read of the type. `vemo::` is needed because the member of the same
    // name hides the free function.
    return packet.size() >= packet_header_size && vemo::is_data_packet(packet_type_of(packet.data()));
}

bool default_reorder_policy::is_extra_packet(byte_view packet) const
{
    return packet.size() >= packet_header_size && packet_type_of(packet.data()) == packet_type::upload_data;
}

}  // namespace vemo
