// The send path: from the source into the send filter, and from the filter through the limiter to the wire.
// Nothing here allocates.

#include "sinks/base/network_sink.h"

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/protocol/source_header.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/logger.h"
#include "rate_control/limiter.h"
#include "reliability/arq/qos_send_filter.h"

namespace vemo {

namespace {

constexpr std::size_t timestamp_offset = 4;
/// The flow id travels in the media header if the stream id leaves room, and else in the source header.
constexpr std::size_t media_flow_offset = 10;
// This is the second byte of the source header, which exists only if the length bits of the first
// byte are not zero; stamp_flow() checks that.
constexpr std::size_t source_flow_offset = packet_header_size + 1;
constexpr std::uint8_t flow_mask = 0x07;

constexpr int min_fec_weight = 10;
constexpr int fec_weight_per_arq_weight = 5;

constexpr std::size_t max_counted_size = 0xFFFF;
constexpr std::int64_t byte_counter_lag = 16384;

// A missing buffer becomes an empty span, so a packet without a separate header piece can be
// addressed like one that has it.
byte_span bytes_or_none(const buffer_handle& buffer)
{
    return buffer ? buffer.bytes() : byte_span{};
}

// The count is shared by all sinks, so the id in the log is merely that of the sink whose packet
// reached the multiple of 1000.
void log_skipped_packet(const std::string& id)
{
    static std::atomic<std::uint64_t> s_skipped = 0;
    const std::uint64_t skipped = ++s_skipped;
    if (skipped % 1000 == 0)
        VEMO_LOG(debug, general) << "network_sink::send_data - skipped=" << skipped << " id=" << id;
}

}  // namespace

// Lets the two pieces be read and written as one run of bytes. It only borrows them, so the
// buffers must outlive it, and a write changes the packet itself.
struct network_sink::outgoing_packet {
    // The first two pieces of the datagram, which hold its headers.
    byte_span first;
    byte_span second;
    // The whole datagram. For a fragment list this can exceed the two pieces above, which are all
    // that has() and the index operator can reach.
    std::size_t size = 0;
    bool resend = false;

    bool has(std::size_t offset) const { return offset < first.size() + second.size(); }
    // Does no range check, so has() must be asked first. With 12 bytes in the first piece, offset
    // 13 is byte 1 of the second.
    std::uint8_t& operator[](std::size_t offset) const
    {
        return offset < first.size() ? first[offset] : second[offset - first.size()];
    }

    bool has_header() const { return has(packet_header_size - 1); }
    packet_type type() const { return static_cast<packet_type>((*this)[1] & packet_type_mask); }
    // Resend, FEC and data exclude one another: a resend is neither of the others, and a packet
    // too short for a header counts as data.
    bool is_fec() const { return !resend && has_header() && is_fec_packet(type()); }
    bool is_data() const { return !resend && !is_fec(); }
    limiter::packet for_limiter() const { return {static_cast<int>(size), resend, is_fec()}; }
};

bool network_sink::send_data(const buffer_handle& data, const buffer_handle& extra, const packet_info& info)
{
    sink_lock lock(m_mutex);
    return send_data_locked(lock, data, extra, info);
}

// Expects the mutex to be held already. The result is true also for packets that are dropped on
// purpose (empty, filtered, paused, from another source or ahead of a sync point); false means
// that the sink could not take the packet.
bool network_sink::send_data_locked(sink_lock& lock, const buffer_handle& data, const buffer_handle& extra,
                                    const packet_info& info)
{
    if (!data || data.size() == 0) {
        VEMO_LOG(debug, general) << "network_sink::send_data - empty send; id=" << get_id();
        return true;
    }
    if (!m_pts_filter.is_active()) return submit(data, extra, info);

    const source_packet passed = filter_by_pts(lock, {data, extra}, info.sequence);
    if (passed.data) return submit(passed.data, passed.extra, info);
    VEMO_LOG(debug, general) << "network_sink::send_data - filter_by_pts failed; id=" << get_id();
    return true;
}

bool network_sink::submit(const buffer_handle& data, const buffer_handle& extra, const packet_info& info)
{
    if (info.source_ssrc != m_source_ssrc) {
        VEMO_LOG(debug, general) << "network_sink::send_data - source ssrc error; expected=" << m_source_ssrc
                                 << " got=" << info.source_ssrc << " id=" << get_id();
        return true;
    }
    if (m_paused) {
        VEMO_LOG(debug, general) << "network_sink::send_data - paused; id=" << get_id();
        return true;
    }
    if (m_pid_stats_enabled) m_pid_stats.on_packet_for_pid_stats(info.timestamp, extra);

    // The first byte holds the flags, so the data must not be empty here.
    const source_header header{.flags = data.data()[0]};
    if (header.encrypted() && m_accumulator) {
        VEMO_LOG(error, general)
            << "network_sink::send_data - encrypted streams are not supported with jumbo frames; id="
            << get_id();
        async_disconnect(status_code::mtu_too_large);
        return false;
    }

    // Packets dropped by the sync gate are taken out of the numbering, so it has no hole: if 100
    // is dropped, the count becomes 1 and 101 goes out as 100.
    const std::uint32_t sequence = info.sequence - m_dropped_count;
    if (!passes_sync_gate(header, sequence)) return true;
    if (m_stopped || !m_send_filter) {
        log_skipped_packet(get_id());
        return false;
    }
    if (m_hold_fec) m_send_filter->set_padding_bitrate(m_padding_bitrate);

    if (m_accumulator) {
        if (!accumulate({data, extra}, sequence, info.timestamp)) return false;
    } else {
        VEMO_LOG(debug, general) << "network_sink::send_data - sending packet seq=" << sequence
                                 << " ts=" << info.timestamp << " id=" << get_id();
        if (!m_send_filter->put({}, data, sequence, info.timestamp)) return false;
    }
    // Reached only when the packet was accepted. If there is an extra buffer, its size is counted
    // in place of the data's.
    count_sent_bytes((extra ? extra : data).size());
    return true;
}

// A sync point opens the gate and passes itself. Until then each packet raises m_dropped_count,
// which submit() subtracts from later sequence numbers.
bool network_sink::passes_sync_gate(const source_header& header, std::uint32_t sequence)
{
    if (header.is_sync_point()) {
        m_drop_till_sync = false;
        m_last_sync_seq = sequence;
    }
    if (!m_drop_till_sync) return true;
    ++m_dropped_count;
    VEMO_LOG(debug, general) << "network_sink::send_data - dropping till sync; id=" << get_id();
    return false;
}

void network_sink::count_sent_bytes(std::size_t bytes)
{
    if (bytes > max_counted_size) return;
    // Many sinks may share the counter, so it is touched rarely.
    m_unflushed_bytes += static_cast<std::int64_t>(bytes);
    // Payloads of 1316 bytes are flushed at the 13th: twelve make 15,792, which is below the lag,
    // and thirteen make 17,108. Without a shared counter the sum is discarded.
    if (m_unflushed_bytes <= byte_counter_lag) return;
    if (m_byte_counter) *m_byte_counter += m_unflushed_bytes;
    m_unflushed_bytes = 0;
}

buffer_handle network_sink::recrypt_packet(const buffer_handle& packet, bool in_place)
{
    const auto header = source_header::of(bytes_or_none(packet));
    if (!header) return {};
    // The recrypter would return an empty handle here as well; the check is made first so that the
    // session ends with a status that tells the cause.
    if (header->encrypted() && !m_recrypter.has_source_key()) {
        async_disconnect(status_code::data_is_encrypted);
        return {};
    }
    return m_recrypter.recrypt(packet, in_place);
}

template <class Transmit>
send_result network_sink::send_through_limiter(const outgoing_packet& packet, const send_options& sending,
                                               Transmit transmit)
{
    // Counts each resend offered, even if it is refused below, while m_arq_sent counts those
    // transmitted. handle_keepalive() uses the growth of both.
    if (packet.resend) ++m_arq_packets;
    stamp_flow(packet);

    // First-time multicast packets are reported as sent without being transmitted here, though
    // their timestamps are still noted for the round trip. Resends go on to the limiter.
    if (m_multicast && !packet.resend) {
        note_timestamp(packet, sending);
        return send_result::sent;
    }
    if (!m_send_recv) {
        VEMO_LOG(debug, general) << "network_sink::send_qos_packet - no m_send_recv; id=" << get_id();
        return send_result::failed;
    }
    if (!admit(packet)) return send_result::refused;

    if (!transmit()) {
        VEMO_LOG(debug, general)
            << "network_sink::send_qos_packet - m_send_recv->send_message(..) failed; id=" << get_id();
        // admit() left the packet counted in the limiter, so a failed transmission has to be taken
        // back or the measured rate would be too high.
        if (m_limiter) m_limiter->uncount_sent(packet.for_limiter());
        return send_result::failed;
    }
    if (packet.resend) ++m_arq_sent;
    note_timestamp(packet, sending);
    return send_result::sent;
}

send_result network_sink::send_qos_packet(const buffer_handle& header, const buffer_handle& payload,
                                          bool resend, const send_options& sending)
{
    const byte_span first = bytes_or_none(header);
    const byte_span second = bytes_or_none(payload);
    // Transmission is passed as a callable because it may run only after the flow is stamped and
    // the limiter has admitted the packet.
    return send_through_limiter({first, second, first.size() + second.size(), resend}, sending,
                                [&] { return send_packet_pair(header, payload); });
}

send_result network_sink::send_qos_packet(const fragment_list& packet, bool resend,
                                          const send_options& sending)
{
    // The flow and the timestamp are looked up in the first two fragments only, so the headers
    // have to lie within them.
    const byte_span first = packet.locate(0);
    return send_through_limiter({first, packet.locate(first.size()), packet.total(), resend}, sending,
                                [&] { return send_packet_list(packet); });
}

std::uint8_t network_sink::flow_id() const
{
    return m_limiter ? m_limiter->expected_flow() & flow_mask : 0;
}

// The headers of a resend are the filter's private copy, so stamping them cannot upset the FEC.
void network_sink::stamp_flow(const outgoing_packet& packet) const
{
    if (!packet.has_header() || packet.is_fec()) return;

    std::size_t offset = media_flow_offset;
    if (!m_short_stream_id) {
        offset = source_flow_offset;
        const bool is_media = packet.resend || is_data_packet(packet.type());
        if (!is_media || !packet.has(offset) ||
            (packet[packet_header_size] & source_header::length_mask) == 0)
            return;
    }
    // Only the low three bits change: 0xA9 with flow 3 becomes 0xAB.
    packet[offset] = static_cast<std::uint8_t>((packet[offset] & ~flow_mask) | flow_id());
}

bool network_sink::admit(const outgoing_packet& packet)
{
    // Yields the old value and flips it, so turns alternate between resends. The flip happens even
    // if the limiter grants the packet or there is none; other packets leave it alone.
    const bool resend_has_turn = packet.resend && std::exchange(m_arq_toggle, !m_arq_toggle);
    if (!m_limiter) return true;

    // Live data goes whatever the answer is, a resend can override only a plain refusal, and FEC
    // or file-transfer data has to be granted.
    const auto answer = m_limiter->can_send(packet.for_limiter(), limiter_weight(packet));
    if (answer == limiter::admission::granted) return true;

    // Live media cannot wait, and every second resend goes too, so that repair never starves altogether.
    const bool goes_anyway = packet.resend ? answer == limiter::admission::refused &&
                                                 (resend_has_turn || arq_congestion_override())
                                           : packet.is_data() && !m_file_transfer;
    if (goes_anyway) {
        // The limiter did not grant this packet, so it is counted by hand; the rate stays true,
        // and uncount_sent() has something to take back if transmission fails.
        m_limiter->count_sent(packet.for_limiter());
        return true;
    }

    VEMO_LOG(debug, general) << "network_sink::send_qos_packet - can't send; data=" << packet.is_data()
                             << " arq=" << packet.resend << " fec=" << packet.is_fec() << " id=" << get_id();
    send_stats& stats = m_stats.sent;
    ++(packet.resend ? stats.resends_refused : packet.is_fec() ? stats.fec_refused : stats.data_refused);
    return false;
}

int network_sink::limiter_weight(const outgoing_packet& packet)
{
    if (packet.resend) return m_arq_weight;
    if (packet.is_data()) return 1;
    // Unless the timestamp filter sets a weight, an ARQ weight of 1 gives 5, raised to 10, and a
    // weight of 3 gives 15.
    return m_pts_filter.fec_weight().value_or(
        std::max(fec_weight_per_arq_weight * m_arq_weight, min_fec_weight));
}

// Records when each timestamp left, so that measure_rtt() can match the one the receiver echoes.
// Resends are left out, since their timestamp belongs to an earlier transmission.
void network_sink::note_timestamp(const outgoing_packet& packet, const send_options& sending)
{
    if (m_untimed || !packet.is_data() || !packet.has_header()) return;
    std::uint32_t timestamp = 0;
    if (packet.first.size() >= timestamp_offset + sizeof timestamp) {
        timestamp = load_le<std::uint32_t>(packet.first.data() + timestamp_offset);
    } else {
        // The field may straddle the two pieces, so it is put together bytewise, lowest byte
        // first: 10 27 00 00 in hexadecimal is 10,000.
        for (std::size_t i = 0; i < sizeof timestamp; ++i)
            timestamp |= std::uint32_t{packet[timestamp_offset + i]} << 8 * i;
    }
    m_rtt.on_sent(timestamp, sending.time ? static_cast<std::int64_t>(*sending.time) : now_90khz());
}

bool network_sink::send_packet_pair(const buffer_handle& first, const buffer_handle& second)
{
    if (!m_send_recv || m_stopped) return false;
    return first ? m_send_recv->send_message(first, second) : m_send_recv->send_message(second);
}

bool network_sink::send_packet_list(const fragment_list& packet)
{
    return m_send_recv && !m_stopped && m_send_recv->send_message_list(packet);
}

std::uint8_t* network_sink::payload_after_header(const buffer_handle& first, const buffer_handle& second)
{
    const std::size_t first_size = first ? first.size() : 0;
    // If the first buffer holds just the header or less, the payload starts in the second, which
    // must then exist. A first buffer two bytes short of the header puts the payload at byte 2 of
    // the second.
    if (first_size > packet_header_size) return first.data() + packet_header_size;
    return second.data() + (packet_header_size - first_size);
}

}  // namespace vemo
