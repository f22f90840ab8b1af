/*
 * Cuts payloads into pieces of whole transport-stream packets and joins them into datagrams. add()
 * gives each piece its share of the time span, compresses it again where needed and queues it in
 * m_pieces, which calls buffer_ready() with a batch. There the slices are gathered, must_break()
 * decides where a datagram has to end early, and send() numbers it. Pieces that wait too long
 * leave through flush_if_due(). The time base, the queue and the sequence number carry over
 * between calls, so calls must not overlap.
 */
#include "sinks/base/packet_accumulator.h"

#include "core/common/protocol/media_header.h"
#include "core/common/protocol/source_header.h"
#include "core/common/runtime/logger.h"
#include "ts/toolkit/ts_compressor.h"
#include "ts/toolkit/ts_packet.h"

namespace vemo {

namespace {

/// With the headers, a datagram then still fits one gathering send.
constexpr std::size_t max_slices = 60;
constexpr std::uint8_t sync_bits = source_header::sync_kind_0 | source_header::sync_kind_1;
constexpr std::uint32_t timestamp_mask = media_header::timestamp_mask;

// Compares on the circle of timestamps, so it holds across the wrap: the highest timestamp is
// before 4, because the masked difference exceeds half the range. Equal values are not before each
// other.
bool is_before(std::uint32_t first, std::uint32_t second)
{
    return ((first - second) & timestamp_mask) > timestamp_mask / 2;
}

}  // namespace

packet_accumulator::packet_accumulator(options settings, ts_compressor& compressor, output send)
    : m_options(std::move(settings)),
      m_compressor(compressor),
      m_send(std::move(send)),
      m_pieces(m_options.byte_limit, m_options.delay_ms,
               [this](auto pieces, delivery_status status) { buffer_ready(pieces, status); })
{}

// Timestamps run at 90 ticks per millisecond, so 20 ms are 1800.
std::uint32_t packet_accumulator::delay_ticks() const
{
    return static_cast<std::uint32_t>(m_options.delay_ms) * 90;
}

// A payload is taken to span the time from the previous timestamp to its own. The first has no
// predecessor and starts one delay earlier.
void packet_accumulator::add(const buffer_handle& payload, std::uint8_t flags, std::uint32_t sequence,
                             std::uint32_t timestamp)
{
    // A datagram has a source header of one byte, whatever its payloads came with.
    const accumulated_data whole{.slice = payload,
                                 .start_time =
                                     m_ts_base.value_or((timestamp - delay_ticks()) & timestamp_mask),
                                 .end_time = timestamp,
                                 .flags = static_cast<std::uint8_t>(flags & ~source_header::length_mask)};
    m_ts_base = timestamp;

    // Rounded down to whole packets: a limit of 1400 gives 7 x 188 = 1316. A limit below one
    // packet would give 0, and the loop would never advance.
    const std::size_t piece_size =
        static_cast<std::size_t>(m_options.byte_limit) / ts_packet_size * ts_packet_size;
    for (std::size_t offset = 0; offset < payload.size(); offset += piece_size) {
        accumulated_data piece = whole.part(offset, std::min(piece_size, payload.size() - offset));
        if (piece.compressed()) compress(piece);
        VEMO_LOG(debug, general) << "network_sink::send_data - scheduling packet to accumulator. seq="
                                 << sequence << " ts=" << piece.end_time << " id=" << m_options.id;
        m_pieces.add(std::move(piece));
    }
}

// If the piece is not aligned or the compressor returns nothing, the bytes stay as they are and
// the compressed bit is cleared, so the flag always matches the data.
void packet_accumulator::compress(accumulated_data& piece)
{
    // Only the packet-by-packet form can be joined to other pieces.
    buffer_handle smaller;
    if (is_ts_aligned(piece.slice.bytes())) smaller = m_compressor.compress(piece.slice);
    if (smaller)
        piece.slice = std::move(smaller);
    else
        piece.flags &= static_cast<std::uint8_t>(~source_header::compressed_bit);
}

void packet_accumulator::flush_if_due()
{
    // A wait of exactly the delay is not yet enough.
    if (m_pieces.elapsed() > m_options.delay_ms) m_pieces.flush();
}

void packet_accumulator::buffer_ready(std::span<const accumulated_data> pieces, delivery_status status)
{
    VEMO_LOG(debug, general) << "network_sink::buffer_ready - reason: " << static_cast<int>(status)
                             << " packets: " << pieces.size() << " id=" << m_options.id;
    datagram gathered;
    for (const accumulated_data& piece : pieces) {
        if (must_break(gathered, piece)) send(gathered);
        if (gathered.payload.empty()) gathered.start_time = piece.start_time;
        // Sync bits add up, so one sync piece marks the whole datagram; the other flags come from
        // the latest piece.
        gathered.flags = (gathered.flags & sync_bits) | piece.flags;
        gathered.end_time = piece.end_time;
        gathered.payload.append(piece.slice);
    }

    // On a flush the last datagram ends no earlier than one delay after its start: start 9000 and
    // delay 20 ms make 10,800, so an end of 9900 is raised to that.
    const std::uint32_t due_time = (gathered.start_time + delay_ticks()) & timestamp_mask;
    if (status == delivery_status::flushed && is_before(gathered.end_time, due_time))
        gathered.end_time = due_time;
    send(gathered);
}

bool packet_accumulator::must_break(const datagram& gathered, const accumulated_data& next) const
{
    if (gathered.payload.empty()) return false;

    // Two 0xFF that meet at the joint of compressed pieces would read as the escape of a run.
    const fragment& last = *std::prev(gathered.payload.end());
    // Checking the next piece suffices, since a differing compression bit forces a break anyway.
    const bool false_escape =
        next.compressed() && last.bytes().back() == 0xFF && next.slice.data()[0] == 0xFF;

    const char* reason = nullptr;
    if (((gathered.flags ^ next.flags) & source_header::compressed_bit) != 0 || false_escape)
        reason = "on compression change";
    else if (gathered.payload.count() >= max_slices)
        reason = "too many buffers";
    else
        return false;

    VEMO_LOG(debug, general) << "network_sink::buffer_ready - breaking accumulated packet " << reason
                             << ". ts: " << gathered.end_time << " id=" << m_options.id
                             << " seq=" << m_sequence;
    return true;
}

void packet_accumulator::send(datagram& gathered)
{
    m_send(gathered.flags, gathered.payload, m_sequence++, gathered.end_time);
    // The reset empties the payload, by which buffer_ready() knows to take a new start time.
    gathered = {};
}

}  // namespace vemo
