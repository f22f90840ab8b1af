/*
 * Compression picks one of two forms by whether the payload is aligned packets, and codes it into
 * a room one byte smaller than the payload, so failure to fit means that it is sent as it is.
 * Decompression tells the forms apart by the first two bytes. For packets without null packets
 * among them, m_helps, m_skipped and m_window decide whether a payload is tried, and the outcome
 * of each try feeds back into them. The offset and size of an output buffer change only on
 * success, though its bytes may change before a failure.
 */
#include "ts/toolkit/ts_compressor.h"

#include "core/common/runtime/logger.h"
#include "ts/toolkit/run_length.h"
#include "ts/toolkit/ts_packet.h"

#include <algorithm>

namespace vemo {
namespace {

/// Every packet, and the whole-payload form, begins with two bytes that are not run-length coded.
constexpr std::size_t marker_size = 2;
constexpr std::uint16_t whole_payload_marker = 0xEFFF;
constexpr std::uint16_t null_packet_marker = 0xFFFF;

constexpr std::size_t short_max_run = 5;
constexpr int payloads_skipped_between_trials = 100;
constexpr std::uint64_t helpful_below_percent = 96;

struct decoded_sizes {
    std::size_t consumed = 0;
    std::size_t written = 0;
};

bool starts_with(byte_view bytes, std::uint16_t marker)
{
    return bytes.size() >= marker_size && load_be<std::uint16_t>(bytes.data()) == marker;
}

bool has_null_packet(byte_view payload)
{
    for (std::size_t at = 0; at < payload.size(); at += ts_packet_size)
        if (ts_get_pid(&payload[at]) == ts_null_pid) return true;
    return false;
}

/// The PID bytes are written bare but read through the run-length decoder, which takes some for an escape.
bool pid_bytes_read_back(const std::uint8_t* packet, bool first_in_payload)
{
    // decompress_to tests for this marker only at the front of the input, so EF FF is harmless in
    // later packets.
    if (first_in_payload && load_be<std::uint16_t>(packet + 1) == whole_payload_marker) return false;
    // Behind a packet that ends in a lone literal FF, another FF here would complete an escape. It
    // could also look like the null-packet marker.
    if (packet[1] == rle_escape) return false;
    // With packet bytes 2 to 4 being FF FF 12, the decoder would see an escape with a count of 18.
    // If byte 4 is FF too, the coder writes an escape at byte 3, and the three FF in a row make
    // the decoder take byte 2 as a literal.
    const bool single_escape_follows = packet[3] == rle_escape && packet[4] != rle_escape;
    return !(packet[2] == rle_escape && single_escape_follows);
}

std::optional<decoded_sizes> decode_whole(byte_view input, byte_span output)
{
    const rle_decoded result = rle_decode(input.subspan(marker_size), output, rle_until::input_used);
    if (result.error != rle_error::none) return std::nullopt;
    return decoded_sizes{.consumed = marker_size + result.consumed, .written = result.written};
}

// Stops after seven packets or at the end of the input, whichever comes first. Input behind the
// seventh packet is left over and shows in the consumed count.
std::optional<decoded_sizes> decode_packets(byte_view input, byte_span output)
{
    decoded_sizes sizes;
    for (; sizes.consumed < input.size() && sizes.written < ts_datagram_size;
         sizes.written += ts_packet_size) {
        if (sizes.written + ts_packet_size > output.size()) return std::nullopt;
        const byte_span packet = output.subspan(sizes.written, ts_packet_size);
        const byte_view rest = input.subspan(sizes.consumed);

        if (starts_with(rest, null_packet_marker)) {
            ts_write_null_packet(packet.data());
            sizes.consumed += marker_size;
            continue;
        }
        ts_set_sync_byte(packet.data());
        // Asks for exactly 187 bytes, which is how the end of a packet is found: its coded length
        // is not stored. The two PID bytes pass through as literals.
        const rle_decoded result = rle_decode(rest, packet.subspan(1), rle_until::output_full);
        if (result.error != rle_error::none) return std::nullopt;
        sizes.consumed += result.consumed;
    }
    return sizes;
}

/// The part of a buffer that a payload may fill behind `headroom` bytes.
byte_span payload_room(const buffer_handle& buffer, std::uint32_t headroom)
{
    // Stepping back by the offset gives the start of the storage, so the room does not depend on
    // the view the handle had before. Head-room beyond the end gives an empty span.
    const byte_span whole(buffer.data() - buffer.offset(),
                          std::min(buffer.capacity(), ts_compressor::buffer_size));
    return whole.subspan(std::min<std::size_t>(headroom, whole.size()));
}

void set_view(buffer_handle& buffer, std::uint32_t offset, std::size_t size)
{
    buffer.set_offset(static_cast<std::int32_t>(offset));
    buffer.set_size(size);
}

}  // namespace

ts_compressor::ts_compressor(bool short_runs) : m_max_run(short_runs ? short_max_run : rle_max_run) {}

buffer_handle ts_compressor::compress(const fragment& payload)
{
    buffer_handle output = buffer_handle::allocate(buffer_size);
    return compress_to(payload, output) ? output : buffer_handle{};
}

bool ts_compressor::compress_to(const fragment& payload, buffer_handle& output)
{
    // The receiver has no room to restore more than this.
    if (payload.empty() || !output || payload.headroom() + payload.size() > buffer_size) return false;

    // The result has to be smaller than the payload, so the coder may give up as soon as it is not.
    byte_span room = payload_room(output, payload.headroom());
    // The check for an empty payload above keeps this subtraction from wrapping.
    room = room.first(std::min<std::size_t>(room.size(), payload.size() - 1u));

    const byte_view bytes = payload.bytes();
    const auto size = is_ts_aligned(bytes) ? compress_packets(bytes, room) : encode_whole(bytes, room);
    if (size) set_view(output, payload.headroom(), *size);
    return size.has_value();
}

std::optional<std::size_t> ts_compressor::compress_packets(byte_view payload, byte_span output)
{
    // 1500 is less than 1316 + 188 = 1504, so an accepted payload has seven packets at most.
    static_assert(buffer_size < ts_datagram_size + ts_packet_size, "the decoder stops after seven packets");

    // Null packets always pay, and say nothing about the rest of the stream.
    if (has_null_packet(payload)) return encode_packets(payload, output);
    if (!worth_trying()) return std::nullopt;

    const auto size = encode_packets(payload, output);
    // A failed try counts at its full size, as no saving at all, and so pushes the ratio towards
    // 100 percent.
    update_stats(size.value_or(payload.size()), payload.size());
    return size;
}

// Each packet is coded on its own, so no run crosses a packet boundary and the decoder can fill
// one packet at a time. One packet that would not read back, or does not fit, rejects the whole
// payload.
std::optional<std::size_t> ts_compressor::encode_packets(byte_view payload, byte_span output) const
{
    std::size_t written = 0;
    for (std::size_t at = 0; at < payload.size(); at += ts_packet_size) {
        const byte_view packet = payload.subspan(at, ts_packet_size);
        if (written + marker_size > output.size()) return std::nullopt;
        std::uint8_t* marker = &output[written];
        written += marker_size;

        if (ts_get_pid(packet.data()) == ts_null_pid) {
            store_be(marker, null_packet_marker);
            continue;
        }
        if (!pid_bytes_read_back(packet.data(), at == 0)) return std::nullopt;
        std::copy_n(&packet[1], marker_size, marker);

        // Starts at byte 3, behind the sync byte, which is dropped, and the two PID bytes already
        // written.
        const auto size = rle_encode(packet.subspan(1 + marker_size), output.subspan(written), m_max_run);
        if (!size) return std::nullopt;
        written += *size;
    }
    return written;
}

// Not measured by the statistics, so payloads that are not aligned packets are tried each time.
std::optional<std::size_t> ts_compressor::encode_whole(byte_view payload, byte_span output) const
{
    if (output.size() < marker_size) return std::nullopt;
    store_be(output.data(), whole_payload_marker);
    const auto size = rle_encode(payload, output.subspan(marker_size), m_max_run);
    if (!size) return std::nullopt;
    return marker_size + *size;
}

bool ts_compressor::worth_trying()
{
    if (m_helps) return true;
    // The first 100 calls return false and the next one is the trial. A trial window of 100 tries
    // therefore spans 10,100 payloads before compression can be switched on again.
    if (++m_skipped <= payloads_skipped_between_trials) return false;
    m_skipped = 0;
    return true;
}

void ts_compressor::update_stats(std::size_t compressed_size, std::size_t raw_size)
{
    m_window.compressed_bytes += compressed_size;
    m_window.raw_bytes += raw_size;
    if (++m_window.payloads < m_window.size) return;

    // The division drops the fraction: 95.9 percent counts as 95 and helps, 96.0 does not. Each
    // measured payload has at least one packet, so raw_bytes is not zero here.
    const bool helps = m_window.compressed_bytes * 100 / m_window.raw_bytes < helpful_below_percent;
    if (helps != m_helps) {
        VEMO_LOG(info, data_path) << "ts_compressor::update_stats helps=" << helps
                                  << " compressed_size=" << m_window.compressed_bytes
                                  << " raw_size=" << m_window.raw_bytes << " packets=" << m_window.payloads
                                  << " this=" << this;
    }
    m_helps = helps;
    // Both sums start again from zero. While compression helps, the verdict stands for 10,000
    // payloads; otherwise the next one takes 100 tries.
    m_window = {.size = helps ? steady_window : trial_window};
}

buffer_handle ts_compressor::decompress(const buffer_handle& packet)
{
    if (!packet) return {};
    const auto header_size = static_cast<std::uint32_t>(std::max(packet.offset(), 0));
    buffer_handle output = decompress_to_new(packet, header_size);
    // Has to follow the decoding, which sets the output's offset to header_size; before that,
    // stepping back from data() would not lead to the start of the header.
    if (output) std::copy_n(packet.data() - header_size, header_size, output.data() - header_size);
    return output;
}

std::optional<std::size_t> ts_compressor::decompress_to(const fragment& payload, std::uint32_t headroom,
                                                        buffer_handle& output)
{
    if (payload.empty() || !output) return std::nullopt;
    const byte_span room = payload_room(output, headroom);
    if (room.empty()) return std::nullopt;

    const byte_view input = payload.bytes();
    const auto sizes =
        starts_with(input, whole_payload_marker) ? decode_whole(input, room) : decode_packets(input, room);
    if (!sizes) return std::nullopt;
    // Also the point at which earlier failures have all returned, so a damaged payload leaves the
    // caller's view as it was.
    set_view(output, headroom, sizes->written);
    return sizes->consumed;
}

buffer_handle ts_compressor::decompress_to_new(const fragment& payload, std::uint32_t headroom)
{
    buffer_handle output = buffer_handle::allocate(buffer_size);
    return decompress_to(payload, headroom, output) ? output : buffer_handle{};
}

}  // namespace vemo
