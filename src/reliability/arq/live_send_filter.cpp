/*
 * Builds, replaces and drops the parts that a live packet passes through: the header pool, the
 * store for resends, the FEC transmitter and the padding. Pool, store and transmitter are sized
 * from the packet rate and the latency, so these must be settled before the parts are made. Store
 * and transmitter can each be absent, and the setters and statistics test for that.
 */
#include "reliability/arq/live_send_filter.h"

#include "core/common/protocol/packet_type.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/logger.h"
#include "reliability/arq/fec_padding.h"
#include "reliability/arq/high_retransmission_buffer.h"
#include "reliability/arq/vemo_retransmission_buffer.h"
#include "reliability/fec/transmiter_fec.h"

// The filter's set-up and statistics. The path of a packet is in live_send_filter_send.cpp.

namespace vemo {

live_send_filter::live_send_filter(send_filter_handler& handler, options options)
    : qos_send_filter(handler, options.short_stream_id), m_options(std::move(options))
{
    if (m_options.hold_fec) m_padding = std::make_unique<fec_padding>();
    VEMO_LOG(info, data_path) << "live_send_filter::live_send_filter this=" << this << " id=" << id();
}

live_send_filter::~live_send_filter()
{
    // The store refers to this filter as its handler and may hold headers from the pool, so it
    // goes while both still exist.
    m_store.reset();
    VEMO_LOG(info, data_path) << "live_send_filter::~live_send_filter this=" << this << " id=" << id();
}

void live_send_filter::start(const start_options& options)
{
    // Only the first start that wants a pool makes one. Later starts keep it, whatever their rate.
    if (m_options.header_pool && !m_header_pool) make_header_pool(options.max_packet_rate);
    // A repeated start at the same rate keeps the store with its packets, and leaves the
    // transmitter as it is.
    if (m_store && options.arq && options.max_packet_rate == m_max_packet_rate) return;

    VEMO_LOG(info, data_path) << "live_send_filter::start - max_packet_rate = " << options.max_packet_rate
                              << " max_latency=" << m_max_latency_ms << " high=" << m_high << " id=" << id();
    m_max_packet_rate = options.max_packet_rate;
    if (m_padding) m_padding->start(options.max_packet_rate, m_max_latency_ms);

    // Dropped even when resends are off, so that such a start leaves no old store behind.
    m_store.reset();
    if (options.arq) make_store();

    // At the rates that need 20-bit sequence numbers, a stream with resends does without FEC.
    if (options.fec.type != 0 && !(m_high && options.arq)) make_transmitter(fit_to_latency(options.fec));
}

void live_send_filter::reconfigure(const reconfigure_options& options)
{
    set_latency(options.max_latency_ms, m_high);
    // An overhead of 0, whether asked for or left by the fit, makes no new transmitter.
    if (const fec_options fec = fit_to_latency(options.fec); fec.overhead > 0) make_transmitter(fec);

    // A store that exists is given its new limit rather than replaced.
    if (!options.arq)
        m_store.reset();
    else if (m_store)
        m_store->change_max_store(m_max_latency_ms, m_max_packet_rate.value_or(0));
    else
        make_store();
    qos_send_filter::reconfigure(options);
}

void live_send_filter::stop()
{
    qos_send_filter::stop();
    m_store.reset();
    m_fec.reset();
}

void live_send_filter::drop_retransmission_buffer()
{
    // From here on packets go out without being kept and requests have no effect, until start or
    // reconfigure makes a store again.
    m_store.reset();
}

void live_send_filter::set_fec_overhead(int overhead, int min_latency_ms)
{
    // The same fit as at the start applies, so a latency too short for FEC brings the overhead
    // down to 0 here too.
    const fec_options fec = fit_to_latency({.overhead = overhead, .min_latency_ms = min_latency_ms});
    if (m_fec) m_fec->set_overhead(fec.overhead, fec.min_latency_ms);
}

void live_send_filter::set_link_state(const link_state& state)
{
    if (m_store) m_store->set_link_state(state);
}

void live_send_filter::set_padding_bitrate(int bitrate)
{
    if (m_padding) m_padding->set_padding_bitrate(bitrate, bytes_sent());
}

bool live_send_filter::get_arq_stats(arq_stats& stats) const
{
    // Without a store, stats stays as the caller passed it and the result is false.
    if (m_store) stats = m_store->get_stats();
    return m_store != nullptr;
}

bool live_send_filter::get_fec_stats(fec_stats& stats)
{
    if (m_fec) stats = m_fec->get_stats();
    return true;
}

void live_send_filter::reset_stats()
{
    qos_send_filter::reset_stats();
    if (m_store) m_store->reset_stats();
}

// A repair takes one block time to gather the block and another to send its FEC packets. Both must fit into
// the latency.
qos_send_filter::fec_options live_send_filter::fit_to_latency(fec_options fec) const
{
    constexpr int margin_ms = 10;
    // At a latency of 100 ms the bound is 100 / 2 - 10 = 40, so a block time of 60 becomes 40. At
    // 18 ms it is 9 - 10 = -1, and the next line then turns the overhead off as well.
    fec.min_latency_ms = std::min(fec.min_latency_ms, static_cast<int>(m_max_latency_ms / 2) - margin_ms);
    if (fec.min_latency_ms < 0) fec.min_latency_ms = fec.overhead = 0;
    return fec;
}

void live_send_filter::make_header_pool(int max_packet_rate)
{
    constexpr int64_t usual_chunk_size = 512;
    // A rate of 100 gives chunks of 200 headers. From 256 up the chunk stays at 512, and 20-bit
    // streams get double.
    const int64_t for_rate = std::min(2 * int64_t{max_packet_rate}, usual_chunk_size) * (m_high ? 2 : 1);

    // The store lets go of a header only when it takes another, so a pool that could not grow to the store's
    // size would stop the stream for good.
    constexpr uint64_t largest_store = 0x100000;
    // The bound equals the ring size of the 20-bit store, which can hold no more however long the
    // latency is.
    const uint64_t stored =
        std::min(retransmission_buffer::max_store_for(m_max_latency_ms, max_packet_rate), largest_store);
    // With chunks of this size, max_chunks of them hold at least twice the stored headers. The
    // added 1 makes up for the division rounding down.
    const auto for_store = static_cast<int64_t>(2 * stored / chunked_buffer_pool::max_chunks + 1);

    m_header_pool = std::make_unique<chunked_buffer_pool>(
        chunked_buffer_pool::options{.buffer_size = packet_header_size,
                                     .chunk_size = static_cast<uint32_t>(std::max(for_rate, for_store)),
                                     .grow = true,
                                     .name = "send_hdr",
                                     .single_threaded = true});
}

void live_send_filter::make_store()
{
    // The handler base is private, so the conversion has to happen inside this class; make_unique
    // could not do it.
    retransmission_handler& handler = *this;
    const retransmission_buffer::options options{.latency_ms = m_max_latency_ms,
                                                 .max_packet_rate = m_max_packet_rate.value_or(0),
                                                 .fragment_lists = m_options.fragment_lists};
    if (m_high)
        m_store = std::make_unique<high_retransmission_buffer>(handler, options);
    else
        m_store = std::make_unique<vemo_retransmission_buffer>(handler, options);
    m_store->enable();
}

void live_send_filter::make_transmitter(const fec_options& fec)
{
    m_fec = std::make_unique<transmiter_fec>(
        transmiter_fec::options{.type = fec.type,
                                .overhead = fec.overhead,
                                .source_max_packet_rate = m_max_packet_rate.value_or(0),
                                .min_latency_ms = fec.min_latency_ms,
                                .max_latency_ms = m_max_latency_ms,
                                .naive = fec.naive,
                                .high = m_high,
                                .packet_size = m_packet_size});
    // Options that yield no code leave the filter without a transmitter, and put then uses the low
    // 16 bits of the sequence number as the block number.
    if (!m_fec->has_code())
        m_fec.reset();
    else if (fec.bitrate != 0)
        m_fec->set_source_bitrate(fec.bitrate, m_max_latency_ms);
}

}  // namespace vemo
