/*
 * Locates and changes the parts of a packet whose position depends on its contents: payload, PCR
 * and stuffing. Readers check or clamp the lengths they find before using them. To build an
 * adaptation field, the caller writes its length and flags, then the PCR, then the stuffing,
 * because each step relies on the bytes before it.
 */
#include "ts/toolkit/ts_packet.h"

#include "core/common/runtime/rtp_header.h"

#include <algorithm>

namespace vemo {
namespace {

// 183: the length byte takes one of the 184 bytes behind the header.
constexpr std::size_t max_adaptation_length = ts_max_payload_size - 1;
/// Where the PCR lies in an adaptation field: behind the length and the flags.
constexpr std::size_t pcr_offset = 2;

bool has_adaptation_field(const std::uint8_t* packet)
{
    return (ts_get_adaptation_field_control(packet) & ts_afc_adaptation) != 0;
}

}  // namespace

byte_view ts_get_payload(const std::uint8_t* packet)
{
    // The adaptation field occupies its length plus the length byte itself. A length of 183 gives
    // 188, an empty payload; 255 gives 260, which is clamped to 188.
    const std::size_t start =
        ts_header_size + (has_adaptation_field(packet) ? 1u + packet[ts_header_size] : 0);
    return byte_view(packet, ts_packet_size).subspan(std::min(start, ts_packet_size));
}

std::optional<ts_pcr> ts_get_pcr(const std::uint8_t* packet)
{
    if (!packet || ts_get_sync_byte(packet) != ts_sync_byte || ts_get_pid(packet) == ts_null_pid ||
        !has_adaptation_field(packet))
        return std::nullopt;

    const std::uint8_t* field = packet + ts_header_size;
    if (field[0] < ts_af_pcr_length || field[0] > max_adaptation_length || !(field[1] & ts_af_pcr))
        return std::nullopt;

    // The 48 bits are 33 of base, 6 reserved and 9 of extension. The lowest base bit is the top
    // bit of `low`: a high of 1 with that bit set gives base 3.
    const auto high = load_be<std::uint32_t>(field + pcr_offset);
    const auto low = load_be<std::uint16_t>(field + pcr_offset + 4);
    return ts_pcr{.base = std::uint64_t{high} << 1 | low >> 15,
                  .extension = static_cast<std::uint16_t>(low & 0x1FF)};
}

bool is_ts_aligned(byte_view data)
{
    // Empty data with a non-null pointer counts as aligned, so callers that need a packet must
    // check the size.
    if (!data.data() || data.size() % ts_packet_size != 0) return false;
    for (std::size_t at = 0; at < data.size(); at += ts_packet_size)
        if (data[at] != ts_sync_byte) return false;
    return true;
}

std::size_t rtp_ts_payload_offset(byte_view datagram)
{
    const rtp_header header = rtp_header_parse(datagram);
    if (datagram.size() < ts_packet_size || header.version != rtp_version ||
        header.payload_type != rtp_payload_type_ts)
        return 0;

    const auto length = rtp_header_length(datagram);
    // A 1328-byte datagram with a 12-byte header leaves 1316, seven packets, and gives 12. Sync
    // bytes are not looked at.
    return length && (datagram.size() - *length) % ts_packet_size == 0 ? *length : 0;
}

void ts_set_null_pid(std::uint8_t* packet)
{
    ts_set_pid(packet, ts_null_pid);
    packet[3] = static_cast<std::uint8_t>(ts_afc_payload << 4 | ts_get_continuity_counter(packet));
}

void ts_write_null_packet(std::uint8_t* packet)
{
    store_be<std::uint32_t>(packet, 0x471FFF10);
    std::fill_n(packet + ts_header_size, ts_max_payload_size, ts_stuffing_byte);
}

void ts_af_set_pcr(std::uint8_t* field, std::int64_t ticks_27mhz)
{
    constexpr std::uint64_t reserved_bits = 0x7E00;
    const auto base = static_cast<std::uint64_t>(ticks_27mhz / pcr_ticks_per_90khz_tick) & ts_timestamp_mask;
    const auto extension = static_cast<std::uint64_t>(ticks_27mhz % pcr_ticks_per_90khz_tick) & 0x1FF;

    // Added to the flags already there, so ts_af_set_flags has to come first, as it replaces the
    // byte. For 601 ticks the base is 2 and the extension 1, stored as 00 00 00 01 7E 01.
    field[1] |= ts_af_pcr;
    store_be(field + pcr_offset, static_cast<std::uint32_t>(base >> 1));
    store_be(field + pcr_offset + 4,
             static_cast<std::uint16_t>((base & 1) << 15 | reserved_bits | extension));
}

void ts_af_fill_stuffing(std::uint8_t* field)
{
    const std::size_t length = std::min<std::size_t>(field[0], max_adaptation_length);
    if (length == 0) return;
    // Both counts include the flags byte. A length of 20 with a PCR leaves 13 bytes to stuff, from
    // field[8] to field[20].
    const std::size_t used = field[1] & ts_af_pcr ? ts_af_pcr_length : 1;
    if (length > used) std::fill_n(field + 1 + used, length - used, ts_stuffing_byte);
}

}  // namespace vemo
