/// Readers and writers for the fields of one MPEG-2 transport-stream packet (ISO/IEC 13818-1).
///
/// A `packet` argument points at a whole 188-byte packet. Lengths found inside a packet are not trusted: one
/// that points past the packet gives no result. Nothing here allocates, locks or logs.
#pragma once

#include "core/common/runtime/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemo {

inline constexpr std::size_t ts_packet_size = 188;
inline constexpr std::size_t ts_header_size = 4;
inline constexpr std::size_t ts_max_payload_size = ts_packet_size - ts_header_size;
inline constexpr std::size_t ts_packets_per_datagram = 7;
inline constexpr std::size_t ts_datagram_size = ts_packets_per_datagram * ts_packet_size;

inline constexpr std::uint8_t ts_sync_byte = 0x47;
inline constexpr std::uint8_t ts_stuffing_byte = 0xFF;
inline constexpr std::uint16_t ts_pat_pid = 0;
inline constexpr std::uint16_t ts_null_pid = 0x1FFF;

/// The two bits of adaptation_field_control.
inline constexpr std::uint8_t ts_afc_payload = 1;
inline constexpr std::uint8_t ts_afc_adaptation = 2;

/// Bits of the adaptation field's flags byte.
inline constexpr std::uint8_t ts_af_discontinuity = 0x80;
inline constexpr std::uint8_t ts_af_random_access = 0x40;
inline constexpr std::uint8_t ts_af_pcr = 0x10;
/// The adaptation_field_length of a field that holds its flags, a PCR and nothing else.
inline constexpr std::uint8_t ts_af_pcr_length = 7;

/// PTS, DTS and the PCR base are 90 kHz counts of 33 bits.
inline constexpr std::uint64_t ts_timestamp_mask = (std::uint64_t{1} << 33) - 1;
inline constexpr std::int64_t pcr_ticks_per_90khz_tick = 300;

using ts_packet = std::array<std::uint8_t, ts_packet_size>;

struct ts_pcr {
    std::uint64_t base = 0;       ///< 90 kHz ticks.
    std::uint16_t extension = 0;  ///< 27 MHz ticks on top of the base.
};

inline std::uint8_t ts_get_sync_byte(const std::uint8_t* packet)
{
    return packet[0];
}

inline bool ts_get_pusi(const std::uint8_t* packet)
{
    return (packet[1] & 0x40) != 0;
}

inline std::uint16_t ts_get_pid(const std::uint8_t* packet)
{
    return static_cast<std::uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
}

inline std::uint8_t ts_get_adaptation_field_control(const std::uint8_t* packet)
{
    return packet[3] >> 4 & 3;
}

inline bool ts_has_payload(const std::uint8_t* packet)
{
    return (ts_get_adaptation_field_control(packet) & ts_afc_payload) != 0;
}

inline std::uint8_t ts_get_continuity_counter(const std::uint8_t* packet)
{
    return packet[3] & 0x0F;
}

/// The bytes behind the header and the adaptation field; empty when that field fills or overruns the packet.
byte_view ts_get_payload(const std::uint8_t* packet);

/// The PCR of a packet that carries one. Null packets carry none.
std::optional<ts_pcr> ts_get_pcr(const std::uint8_t* packet);

/// Whether the data is a whole number of packets that all begin with the sync byte.
bool is_ts_aligned(byte_view data);

/// The RTP header length of a version 2, type 33 datagram that carries whole packets; 0 for anything else.
std::size_t rtp_ts_payload_offset(byte_view datagram);

inline void ts_set_sync_byte(std::uint8_t* packet)
{
    packet[0] = ts_sync_byte;
}

inline void ts_set_pusi(std::uint8_t* packet, bool unit_start)
{
    packet[1] = static_cast<std::uint8_t>((packet[1] & ~0x40) | (unit_start ? 0x40 : 0));
}

inline void ts_set_pid(std::uint8_t* packet, std::uint16_t pid)
{
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0xE0) | (pid >> 8 & 0x1F));
    packet[2] = static_cast<std::uint8_t>(pid);
}

inline void ts_set_adaptation_field_control(std::uint8_t* packet, unsigned value)
{
    packet[3] = static_cast<std::uint8_t>((packet[3] & 0xCFu) | (value & 3) << 4);
}

inline void ts_set_continuity_counter(std::uint8_t* packet, unsigned value)
{
    packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0u) | (value & 0x0F));
}

/// Moves a packet to the null PID, unscrambled and payload only. Its counter and its bytes stay.
void ts_set_null_pid(std::uint8_t* packet);

/// Writes a whole null packet: 47 1F FF 10 and stuffing.
void ts_write_null_packet(std::uint8_t* packet);

// The adaptation-field writers take the field itself, which starts at byte 4 of the packet with its length.

inline void ts_af_set_flags(std::uint8_t* field, std::uint8_t flags)
{
    field[1] = flags;
}

inline void ts_af_set_discontinuity(std::uint8_t* field)
{
    field[1] |= ts_af_discontinuity;
}

/// Sets PCR_flag and writes the PCR, whose base wraps at 33 bits.
void ts_af_set_pcr(std::uint8_t* field, std::int64_t ticks_27mhz);

/// Stuffs the field behind its flags and its PCR. The length and the flags must be written first.
void ts_af_fill_stuffing(std::uint8_t* field);

}  // namespace vemo
