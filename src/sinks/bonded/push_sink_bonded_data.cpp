// The media path of a bonded sink: the header and the FEC, which are the same on whichever link they travel.

#include "sinks/bonded/push_sink_bonded.h"

#include "core/common/protocol/media_header.h"
#include "core/common/runtime/logger.h"
#include "reliability/fec/transmiter_fec.h"

namespace vemo {

namespace {

// Builds each media packet once, with its header, passes it to the distributor and then sends the
// FEC that has fallen due. send_data writes the header and lets the transmitter count the packet,
// and send_due_fec drains what that made due, one packet at a time. make_fec_transmitter decides
// whether there is a transmitter at all; without one, media takes the same path and the FEC loop
// ends at once. The transmitter, the header pool and the distributor are shared state, used under
// the sink mutex.
buffer_handle first_of(transmiter_fec::due_packets due)
{
    return due.empty() ? buffer_handle{} : due.front();
}

}  // namespace

// Needs the latency, packet rate, MTU and granted FEC settings in place first, since the
// transmitter is given their values here.
void push_sink_bonded::make_fec_transmitter()
{
    m_fec_transmitter = std::make_unique<transmiter_fec>(
        transmiter_fec::options{.type = m_stream_fec.code,
                                .overhead = m_stream_fec.enabled ? m_stream_fec.overhead : 0,
                                .source_max_packet_rate = static_cast<int>(m_max_packet_rate),
                                .min_latency_ms = m_stream_fec.block_ms,
                                .max_latency_ms = m_latency,
                                .packet_size = m_mtu});
    // A transmitter without a code is dropped, so that a null pointer is the one sign of no FEC
    // that send_data has to test.
    if (!m_fec_transmitter->has_code())
        m_fec_transmitter.reset();
    else if (m_settings.encoder)
        m_fec_transmitter->set_source_bitrate(encoder_max_bitrate(), m_latency);
}

bool push_sink_bonded::send_data(const buffer_handle& data, const buffer_handle& extra,
                                 const packet_info& info)
{
    const sink_lock lock(m_mutex);
    if (m_state != sink_state::connected || !data) return false;

    // Only the low 16 bits of the sequence are kept, so 65537 goes out as 1.
    bonded_packet media{.header = m_header_pool.GetBuffer(),
                        .payload = rekey_for_session(data, false),
                        .extra = extra,
                        .sequence = info.sequence & 0xFFFF,
                        .timestamp = info.timestamp};
    if (!media.header || !media.payload) return false;
    media.header.set_size(packet_header_size);
    media_header{.type = packet_type::data_short_id,
                 .sequence = media.sequence,
                 .timestamp = media.timestamp,
                 .flow_id = flow_id()}
        .write(media.header.data());
    m_rtt.on_sent(media.timestamp, now_90khz());

    buffer_handle due;
    if (m_fec_transmitter) {
        const transmiter_fec::step step = m_fec_transmitter->time(media.header, media.payload, 1);
        // The block number is known only once the transmitter has taken the packet, and must be in
        // the header before any link gets it.
        media_header::set_fec_block(media.header.data(), step.block);
        due = first_of(step.due);
    }
    // For media, false means that there is no link at all. The packet then waits in the
    // distributor, and its FEC is dropped.
    if (!m_distributor.send_packet(media)) due.reset();
    send_due_fec(media, std::move(due));
    return true;
}

// The packets are taken one at a time, so that after a refusal the rest stay with the transmitter.
void push_sink_bonded::send_due_fec(const bonded_packet& media, buffer_handle first_due)
{
    int count = 0;
    std::size_t bytes = 0;
    // An empty first packet ends the loop before the transmitter is touched, which matters because
    // it may be null then.
    for (bonded_packet fec{.payload = std::move(first_due)}; fec.payload && m_distributor.send_packet(fec);
         fec.payload = first_of(m_fec_transmitter->take_due_fec_packets(1))) {
        ++count;
        bytes += fec.payload.size();
    }
    VEMO_LOG(debug, general) << "push_sink_bonded::send_data - data=1 data_size="
                             << media.header.size() + media.payload.size() << " fec=" << count
                             << " fec_size=" << bytes << " stream=" << get_stream();
}

}  // namespace vemo
