#include "reliability/arq/live_send_filter.h"

#include "core/common/protocol/packet_type.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "reliability/arq/fec_padding.h"
#include "reliability/arq/retransmission_buffer.h"
#include "reliability/fec/transmiter_fec.h"

// The path of a packet through the live send filter, the first time and when it is resent.

namespace vemo {

namespace {

constexpr size_t max_due_fec_packets = 10;

/// The bytes in which the sink may stamp its flow id: the media header and the start of the source's.
constexpr uint32_t stampable_size = packet_header_size + 2;

buffer_handle moved_by(buffer_handle handle, int32_t bytes)
{
    handle.set_offset(handle.offset() + bytes);
    return handle;
}

}  // namespace

bool live_send_filter::put(const buffer_handle& header, const buffer_handle& payload, uint32_t sequence,
                           uint32_t timestamp)
{
    auto packet = place_header(header, payload);
    if (!packet) return false;
    uint8_t* header_bytes = (packet->header ? packet->header : packet->payload).data();

    const uint16_t block = m_fec ? protect(packet->header, packet->payload) : static_cast<uint16_t>(sequence);
    if (header && m_header_pool)
        sequence = copy_header(header_bytes, header.data());
    else
        write_header(header_bytes, sequence, timestamp, block);
    const send_options options = stamp_send_time(header_bytes);

    // The store keeps the handles that go out, rather than copies of them.
    const auto [header_sent, payload_sent] =
        m_store ? m_store->store(std::move(packet->header), std::move(packet->payload), sequence)
                : std::pair<const buffer_handle&, const buffer_handle&>{packet->header, packet->payload};
    if (!send_with_stats(header_sent, payload_sent, false, options)) return false;
    if (m_padding && m_fec) send_force_padding();
    return true;
}

bool live_send_filter::put_fragments(uint8_t payload_flags, const fragment_list& payload, uint32_t sequence,
                                     uint32_t timestamp)
{
    buffer_handle header;
    fragment_list packet;
    buffer_handle in_one_piece;
    try {
        std::array<uint8_t, packet_header_size + 1> header_bytes{};
        header_bytes.back() = payload_flags;
        header = buffer_handle::copy_of(header_bytes);
        packet = fragment_list(header, payload);
        if (m_fec) in_one_piece = packet.flatten(0, m_packet_size);
    } catch (const std::bad_alloc&) {
        VEMO_LOG(error, data_path) << "live_send_filter::put - out of memory";
        return false;
    }

    const uint16_t block = m_fec ? protect({}, in_one_piece) : static_cast<uint16_t>(sequence);
    write_header(header.data(), sequence, timestamp, block);
    const send_options options = stamp_send_time(header.data());

    if (m_store) m_store->store_fragments(header, payload, sequence);
    const bool sent = send_with_stats(packet, false, options);
    if (!sent) VEMO_LOG(debug, data_path) << "live_send_filter::put - data send failed id=" << id();

    // FEC must cover the header as it went out, which is with the sink's flow id.
    if (in_one_piece) packet.copy_out(in_one_piece.data(), 0, std::min(stampable_size, in_one_piece.size()));
    return sent;
}

std::optional<live_send_filter::packet_parts> live_send_filter::place_header(const buffer_handle& header,
                                                                             const buffer_handle& payload)
{
    const bool header_fits = header
                                 ? header.size() >= packet_header_size
                                 : m_header_pool || (payload && payload.front_room() >= packet_header_size);
    if (!payload || !header_fits) {
        VEMO_LOG(error, data_path) << "live_send_filter::put - no payload, or no room for the header id="
                                   << id();
        return std::nullopt;
    }

    // The head-room is free for the header whenever it is there, so that the packet stays one buffer.
    if (!header && payload.front_room() >= packet_header_size)
        return packet_parts{{}, moved_by(payload, -int32_t{packet_header_size})};
    if (m_header_pool) {
        buffer_handle pooled = m_header_pool->single_threaded_get_buffer();
        if (!pooled) {
            VEMO_LOG(error, data_path) << "live_send_filter::put - out of memory id=" << id();
            return std::nullopt;
        }
        pooled.set_size(packet_header_size);
        return packet_parts{std::move(pooled), payload};
    }
    return packet_parts{header, payload};
}

// Adds the packet to its FEC block, sends the FEC packets that have fallen due, and returns the block's
// number.
uint16_t live_send_filter::protect(const buffer_handle& header, const buffer_handle& payload)
{
    const auto [block, due] = m_fec->time(header, payload, max_due_fec_packets);
    for (const buffer_handle& fec_packet : due) {
        stamp_fec_packet(fec_packet.data());
        if (m_padding && !m_padding->send_fec_now(fec_packet, block)) continue;

        if (!send_with_stats({}, fec_packet, false, {}))
            VEMO_LOG(debug, data_path) << "live_send_filter::put - fec send failed id=" << id();
        else if (m_padding)
            m_padding->count_fec(fec_packet.size());
    }
    return block;
}

send_options live_send_filter::stamp_send_time(uint8_t* header) const
{
    if (!m_options.stamp_send_time) return {};
    const auto now = static_cast<uint64_t>(now_90khz());
    stamp_time(header, static_cast<uint32_t>(now));
    return {.time = now};
}

void live_send_filter::send_force_padding()
{
    m_padding->send_force_padding(
        bytes_sent(), [this](const buffer_handle& packet) { return send_with_stats({}, packet, false, {}); });
}

void live_send_filter::answer_request(const buffer_handle& request)
{
    if (m_store) m_store->handle_retransmission_request(request.bytes());
}

// FEC packets may still have to be computed from the stored packet, so every byte that a resend changes, here
// or in the sink, is in a copy.
void live_send_filter::resend_packet(const buffer_handle& header, const buffer_handle& payload,
                                     uint32_t time_ms)
{
    const byte_view own_header = header ? header.bytes() : byte_view{};
    const size_t missing = stampable_size - std::min<size_t>(own_header.size(), stampable_size);
    const byte_view borrowed = payload.bytes().first(std::min<size_t>(missing, payload.size()));

    buffer_handle copy = buffer_handle::allocate(static_cast<uint32_t>(own_header.size() + borrowed.size()));
    copy.set_size(copy.capacity());
    std::ranges::copy(borrowed, std::ranges::copy(own_header, copy.data()).out);
    stamp_retransmission(copy.data());

    const buffer_handle rest = moved_by(payload, static_cast<int32_t>(borrowed.size()));
    if (send_with_stats(copy, rest, true, {.time = time_ms}) && m_padding)
        m_padding->count_resent(copy.size() + rest.size());
}

void live_send_filter::resend_fragments(const buffer_handle& header, const fragment_list& payload,
                                        uint32_t time_ms)
{
    const buffer_handle copy = buffer_handle::copy_of(header.bytes());
    stamp_retransmission(copy.data());

    const fragment_list packet(copy, payload);
    if (send_with_stats(packet, true, {.time = time_ms}) && m_padding)
        m_padding->count_resent(packet.total());
}

}  // namespace vemo
