/*
 * Turns a received buffer into a FEC packet by reading the 16 bytes behind its RTP header, and
 * refuses headers that the repair could not use.
 */
#include "reliability/fec/pro_mpeg_fec_header.h"

#include "core/common/runtime/byte_reader.h"
#include "core/common/runtime/rtp_header.h"

namespace vemo {

std::optional<pro_mpeg_fec_packet> pro_mpeg_fec_packet::parse(buffer_handle buffer)
{
    constexpr std::size_t mask_size = 3;
    constexpr std::uint8_t row_bit = 0x40;

    const std::optional<std::size_t> rtp_header_size = rtp_header_length(buffer.bytes());
    if (!rtp_header_size) return std::nullopt;

    pro_mpeg_fec_header header;
    std::uint8_t type_byte = 0;
    std::uint8_t direction_byte = 0;
    byte_reader in(buffer.bytes().subspan(*rtp_header_size));
    // The reads follow the order on the wire and stop at the first that runs short, leaving the
    // later fields at their defaults.
    const bool complete = in.read_be(header.first) && in.read_be(header.length_recovery) &&
                          in.read(type_byte) && in.skip(mask_size) && in.read_be(header.timestamp_recovery) &&
                          in.read(direction_byte) && in.read(header.step) && in.read(header.count) &&
                          in.skip(1);
    header.payload_type_recovery = type_byte & 0x7F;
    header.is_row = (direction_byte & row_bit) != 0;

    // A step of 0 would make the packet cover one number again and again.
    if (!complete || header.step == 0 || header.count == 0 || (header.is_row && header.step != 1))
        return std::nullopt;
    return pro_mpeg_fec_packet{std::move(buffer), *rtp_header_size, header};
}

}  // namespace vemo
