#pragma once

// What a datagram is. Every datagram of a flow starts with a 12-byte header whose byte 1 holds the type in
// its low seven bits, where RTP keeps its payload type.

#include <cstddef>
#include <cstdint>

namespace vemo {

constexpr std::size_t packet_header_size = 12;

enum class packet_type : std::uint8_t {
    fec_legacy = 3,    ///< Recognised as FEC, never sent.
    fec_t = 'T',       ///< FEC; the type is the letter of the erasure code.
    fec_u = 'U',       ///< FEC; the type is the letter of the erasure code.
    data = 86,         ///< Live media.
    resend = 88,       ///< Resent media; from the receiver, a retransmission request.
    control = 0x60,    ///< A control message in the clear.
    upload_data = 97,  ///< A piece of an uploaded file.
    control_encrypted = 0x63,
    bonded_data = 101,      ///< Wraps a media or FEC packet on one link of a bonded stream.
    bonded_control = 102,   ///< Wraps a control packet of the bonded stream as a whole.
    data_short_id = 112,    ///< As `data`, with a 16-bit stream id.
    resend_short_id = 113,  ///< As `resend`, with a 16-bit stream id.
};

/// The bits of header byte 1 that hold the type. The top bit belongs to other fields.
constexpr std::uint8_t packet_type_mask = 0x7f;

/// The type of the packet whose header starts at `header`; at least two bytes must be there.
constexpr packet_type packet_type_of(const std::uint8_t* header)
{
    return static_cast<packet_type>(header[1] & packet_type_mask);
}

/// Changes the type and keeps the top bit of its byte.
constexpr void set_packet_type(std::uint8_t* header, packet_type type)
{
    header[1] = static_cast<std::uint8_t>((header[1] & ~packet_type_mask) | static_cast<std::uint8_t>(type));
}

/// True for the first transmission of live media.
constexpr bool is_data_packet(packet_type type)
{
    return type == packet_type::data || type == packet_type::bonded_data ||
           type == packet_type::data_short_id;
}

constexpr bool is_fec_packet(packet_type type)
{
    return type == packet_type::fec_t || type == packet_type::fec_u || type == packet_type::fec_legacy;
}

constexpr bool is_retransmission_request(packet_type type)
{
    return type == packet_type::resend || type == packet_type::resend_short_id;
}

constexpr bool is_control_packet(packet_type type)
{
    return type == packet_type::control || type == packet_type::control_encrypted;
}

constexpr bool is_bonded_link_packet(packet_type type)
{
    return type == packet_type::bonded_data || type == packet_type::bonded_control;
}

/// True when the stream id fills only bytes 8 and 9 of the header, which leaves byte 10 for other fields.
constexpr bool has_short_stream_id(packet_type type)
{
    return is_bonded_link_packet(type) || type == packet_type::data_short_id ||
           type == packet_type::resend_short_id;
}

}  // namespace vemo
