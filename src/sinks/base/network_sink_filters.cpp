// The two optional stages of the send path: the PTS filter, which starts and ends a stream at a picture, and
// the accumulator, which fills larger datagrams.

#include "sinks/base/network_sink.h"

#include "core/common/protocol/session_messages.h"
#include "core/common/protocol/source_header.h"
#include "core/common/runtime/copy_bytes.h"
#include "core/common/runtime/logger.h"
#include "reliability/arq/qos_send_filter.h"
#include "sinks/base/packet_accumulator.h"
#include "ts/toolkit/ts_compressor.h"
#include "ts/toolkit/ts_packet.h"

#include <algorithm>

namespace vemo {

namespace {

constexpr std::int64_t key_frame_wait_ms = 10'000;

// 20 bytes of IPv4 header without options and 8 bytes of UDP header.
constexpr int ip_and_udp_header_size = 28;
// Leaves room for exactly one TS packet: 28 + 1 + 188 = 217. The single byte is the one that
// setup_accumulator takes off for a timed session.
constexpr std::uint32_t min_accumulation_mtu = ip_and_udp_header_size + 1 + ts_packet_size;
/// The media header comes on top, and a datagram's length has 16 bits.
constexpr std::uint32_t max_accumulation_mtu = 0xFFFF - packet_header_size - 1;

// The handle is a copy, so moving its offset leaves the caller's handle where it was. The bytes
// themselves are shared, not copied.
buffer_handle view_from(buffer_handle buffer, std::size_t offset)
{
    buffer.set_offset(buffer.offset() + static_cast<std::int32_t>(offset));
    return buffer;
}

}  // namespace

// A filter whose value is 0 removes the one that was set.
void network_sink::set_start_filter(pts_start_filter filter)
{
    const sink_lock lock(m_mutex);
    m_pts_filter.start.reset();
    if (filter.value != 0) m_pts_filter.start = std::move(filter);
}

// Clearing end_reached lets a stream that has already ended send again until the new limit. A PTS
// of 0 is a real limit and does not turn the check off.
void network_sink::set_end_pts(std::uint64_t pts)
{
    const sink_lock lock(m_mutex);
    m_pts_filter.end_pts = pts;
    m_pts_filter.end_reached = false;
}

// Made on first use and then kept. The accumulator is given a reference to it, so it must live
// longer; the order of the members sees to that, since m_accumulator is destroyed first.
ts_compressor& network_sink::compressor()
{
    if (!m_compressor) m_compressor = std::make_unique<ts_compressor>();
    return *m_compressor;
}

// A payload that came along in extra is used as it is, even if the packet itself is encrypted.
// Without it, an encrypted packet or one with no valid header gives an empty handle. A compressed
// payload is unpacked into a new buffer, while a plain one is a view into the packet and must not
// be written to.
buffer_handle network_sink::raw_payload(const source_packet& packet)
{
    if (packet.extra) return packet.extra;
    const auto header = source_header::of(packet.data.bytes());
    if (!header || header->encrypted()) return {};
    const buffer_handle payload = view_from(packet.data, header->payload_offset());
    return header->compressed() ? ts_compressor::decompress_to_new(payload, 0) : payload;
}

// Returns what is to be sent, and an empty packet means drop it. An unreadable payload gives an
// empty scan, so it can neither end the stream nor count as a key frame. The end is tested before
// the start, so a picture past the end is never taken as the beginning.
network_sink::source_packet network_sink::filter_by_pts(sink_lock& lock, const source_packet& packet,
                                                        std::uint32_t sequence)
{
    if (m_pts_filter.end_reached) return {};

    const buffer_handle payload = raw_payload(packet);
    const pts_scan scan = payload ? pts_scan::of(payload.bytes()) : pts_scan{};
    if (scan.pts) {
        VEMO_LOG(info, general) << "network_sink::filter_by_pts - pts found; id=" << get_id()
                                << " pts=" << *scan.pts << " video=" << scan.video
                                << " stream=" << get_stream();
    }

    if (m_pts_filter.end_pts && scan.video && scan.pts >= m_pts_filter.end_pts)
        return end_stream(packet, payload.bytes(), scan, sequence);

    if (m_pts_filter.start) {
        // Without a key frame, a packet at 9,999 ms is dropped and one at 10,000 ms starts the
        // stream anyway.
        if (!scan.key_frame && now_ms() - start_time_ms() < key_frame_wait_ms) return {};
        // The mutex is free for a while during this call, so what was read from the sink before it
        // may have changed.
        begin_stream(lock, scan, sequence);
    }
    return packet;
}

// Expects both PTS values to be set, as filter_by_pts has checked. The end is recorded first, so
// later packets are dropped even if the server cannot be told. The message carries the 16-bit wire
// number: sequence 70000 with 100 dropped packets gives 69900, sent as 4364.
network_sink::source_packet network_sink::end_stream(const source_packet& packet, byte_view payload,
                                                     const pts_scan& scan, std::uint32_t sequence)
{
    VEMO_LOG(info, general) << "network_sink::filter_by_pts - last pts found; id=" << get_id()
                            << " pts=" << *scan.pts << " last=" << *m_pts_filter.end_pts
                            << " sequence=" << sequence << " stream=" << get_stream();
    m_pts_filter.end_reached = true;
    m_pts_filter.end_pts.reset();

    // The receiver knows the packet by the number that it has on the wire.
    buffer_handle message = make_message(filter_by_pts_msg{(sequence - m_dropped_count) & 0xFFFF});
    if (!message) {
        VEMO_LOG(error, general) << "network_sink::filter_by_pts - NO BUFFERS!!";
        return {};
    }
    send_control(std::move(message), control_kind::request);
    on_end_pts_reached();

    // A cut copy would leave in the clear, so an encrypted packet goes whole.
    const auto header = source_header::of(packet.data.bytes());
    if (!header || header->encrypted()) return packet;

    // The cut is made in a new buffer because the source's packet may be in use elsewhere. It
    // holds the old header and the raw payload, which can be larger than the compressed one, so
    // the compressed bit has to be cleared as well.
    auto cut = buffer_handle::allocate(static_cast<std::uint32_t>(header->length + payload.size()),
                                       packet_header_size);
    cut.set_size(header->length + payload.size());
    std::uint8_t* const packets = std::copy_n(packet.data.data(), header->length, cut.data());
    cut.data()[0] &= static_cast<std::uint8_t>(~source_header::compressed_bit);
    copy_bytes(payload, packets);
    // Packets from the last picture on become null packets, which a receiver discards, so the
    // length stays the same. With seven TS packets and an offset of 376, the first two survive and
    // five are blanked.
    for (std::size_t offset = scan.offset; offset < payload.size(); offset += ts_packet_size)
        ts_set_null_pid(packets + offset);
    return {cut, packet.extra ? view_from(cut, header->length) : buffer_handle{}};
}

// Called with the lock held and returns with it held, but frees it while the listener is asked and
// the source encryption is set. If the wait ran out without a key frame, the PTS is given as 0.
void network_sink::begin_stream(sink_lock& lock, const pts_scan& scan, std::uint32_t sequence)
{
    const std::uint64_t pts = scan.key_frame ? *scan.pts : 0;
    VEMO_LOG(info, general) << "network_sink::filter_by_pts - iframe found; id=" << get_id() << " pts=" << pts
                            << " stream=" << get_stream() << " timeout=" << !scan.key_frame;
    m_stream_info.start = {.has_sequence = true, .sequence = sequence, .has_pts = true, .pts = pts};
    // The filter is taken out before the lock is released, so that a packet sent in the meantime
    // does not start the stream a second time.
    const pts_start_filter filter = *std::exchange(m_pts_filter.start, std::nullopt);
    m_pts_filter.started_ms = now_ms();

    lock.unlock();
    std::uint64_t answer = 0;
    if (const auto owner = listener(); owner && filter.ask_listener)
        answer = owner->on_key_frame(shared_from_this(), filter.text, filter.value, pts);
    set_source_encryption(filter.source_ssrc, filter.source_key);
    lock.lock();

    if (answer != 0) on_pts_filter_value(answer);
}

// An MTU other than 0 is moved into the allowed range, so 100 becomes 217. The values are only
// stored here and take effect in setup_accumulator.
void network_sink::set_accumulation(std::uint32_t mtu, std::int32_t delay_ms)
{
    const sink_lock lock(m_mutex);
    m_accumulation_mtu = mtu == 0 ? 0 : std::clamp(mtu, min_accumulation_mtu, max_accumulation_mtu);
    m_accumulation_delay = delay_ms;
}

// Only the delay is checked here, so m_accumulation_mtu must not be 0. For an MTU of 1500 the
// payload limit is 1500 - 28 - 1 = 1471 bytes, or 1472 when untimed. The callback holds a plain
// pointer to the sink, which is enough because the sink owns the accumulator.
void network_sink::setup_accumulator()
{
    if (m_accumulation_delay <= 0) return;
    m_mtu = m_accumulation_mtu;
    VEMO_LOG(info, general) << "network_sink::setup_accumulator - setting mtu=" << m_mtu << " id=" << get_id()
                            << " stream=" << get_stream();
    const int byte_limit = static_cast<int>(m_mtu) - ip_and_udp_header_size - (m_untimed ? 0 : 1);
    m_accumulator = std::make_unique<packet_accumulator>(
        packet_accumulator::options{get_id(), byte_limit, m_accumulation_delay}, compressor(),
        std::bind_front(&network_sink::send_accumulated_buffer, this));
}

bool network_sink::has_accumulator() const
{
    const sink_lock lock(m_mutex);
    return m_accumulator != nullptr;
}

// The result says whether there is an accumulator, not whether anything was sent.
bool network_sink::flush_accumulator_if_due()
{
    const sink_lock lock(m_mutex);
    if (m_accumulator) m_accumulator->flush_if_due();
    return m_accumulator != nullptr;
}

// Needs m_accumulator to exist. False means that the payload could not be read and nothing was
// added. The first header byte goes along as the flags.
bool network_sink::accumulate(const source_packet& packet, std::uint32_t sequence, std::uint32_t timestamp)
{
    const buffer_handle payload = raw_payload(packet);
    if (payload) m_accumulator->add(payload, packet.data.data()[0], sequence, timestamp);
    return static_cast<bool>(payload);
}

// The accumulator calls this while the mutex is already held, as in flush_accumulator_if_due, so
// it takes no lock. Data that is flushed after a stop, or before there is a send filter, is
// dropped here.
void network_sink::send_accumulated_buffer(std::uint8_t flags, const fragment_list& payload,
                                           std::uint32_t sequence, std::uint32_t timestamp)
{
    if (m_stopped || !m_send_filter) {
        VEMO_LOG(debug, general) << "network_sink::buffer_ready - stopped: " << m_stopped
                                 << " qos set=" << (m_send_filter != nullptr)
                                 << " progressive=" << m_file_transfer << " skipping packet. id=" << get_id();
        return;
    }
    VEMO_LOG(debug, general) << "network_sink::send_accumulated_buffer - sending with timestamp " << timestamp
                             << " id=" << get_id();
    m_send_filter->put_fragments(flags, payload, sequence, timestamp);
}

}  // namespace vemo
