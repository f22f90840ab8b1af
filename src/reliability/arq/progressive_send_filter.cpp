/*
 * Sends the packets of an upload and has lost ones sent again. A packet gets its header written in
 * place, goes to the store and then out, in the same buffers. A request goes to the store, which
 * calls back into this class to resend, to fetch late data or to report the confirmed number.
 * Without a store packets still go out, and requests are accepted without effect.
 */
#include "reliability/arq/progressive_send_filter.h"

#include "core/common/runtime/logger.h"
#include "reliability/arq/progressive_packet_format.h"
#include "reliability/arq/progressive_retransmission_buffer.h"

namespace vemo {

progressive_send_filter::progressive_send_filter(send_filter_handler& handler, bool short_stream_id)
    : qos_send_filter(handler, short_stream_id)
{
    VEMO_LOG(info, data_path) << "progressive_send_filter::progressive_send_filter";
}

progressive_send_filter::~progressive_send_filter()
{
    // The store refers to this filter as its handler, so it goes first.
    m_store.reset();
    VEMO_LOG(info, data_path) << "progressive_send_filter::~progressive_send_filter";
}

void progressive_send_filter::start(const start_options& options)
{
    if (options.max_packet_rate == m_max_packet_rate) return;

    const auto rate = static_cast<uint64_t>(std::max(options.max_packet_rate, 0));
    // Adding 500 rounds to the nearest packet: 350 packets a second over 10 ms is 3.5 and gives 4.
    // Without the cache option the size is 0, and the store then asks for late data instead.
    const uint64_t cache_size = options.cache ? (rate * m_max_latency_ms + 500) / 1000 : 0;
    progressive_retransmission_handler& handler = *this;
    m_store = std::make_unique<progressive_retransmission_buffer>(handler, cache_size);
    m_store->enable();
    m_max_packet_rate = options.max_packet_rate;
}

void progressive_send_filter::stop()
{
    qos_send_filter::stop();
    m_store.reset();
}

bool progressive_send_filter::put(const buffer_handle& header, const buffer_handle& payload,
                                  uint32_t sequence, uint32_t timestamp)
{
    const buffer_handle& first = header ? header : payload;
    // A payload is needed even beside a separate header, because the store takes an entry with an
    // empty payload as free.
    if (!payload || first.size() < packet_header_size) {
        VEMO_LOG(error, data_path) << "progressive_send_filter::put - no payload, or no room for the header";
        return false;
    }

    progressive_packet_format::write_header(first.data(), sequence, timestamp, m_stream_id);
    // Storing comes before sending, so a packet whose send fails can still be requested.
    if (m_store) m_store->store(header, payload, sequence);
    return send_with_stats(header, payload, false, {});
}

bool progressive_send_filter::handle_message(const buffer_handle& message)
{
    const auto type = received_type(message);
    if (!type) return false;
    if (!is_retransmission_request(*type)) {
        VEMO_LOG(error, data_path)
            << "progressive_send_filter::handle_message - incorrect payload type; pt=0x" << std::hex
            << static_cast<int>(*type);
        return false;
    }
    // The result tells only that the message was a request, not that anything was resent.
    if (m_store) m_store->handle_retransmission_request(message.bytes());
    return true;
}

void progressive_send_filter::acknowledge(uint32_t sequence)
{
    if (m_store) m_store->acknowledge(sequence);
}

bool progressive_send_filter::set_late_data_provider(late_data_provider* provider)
{
    // Only the pointer is kept, so the provider must live as long as requests can reach it. Null
    // removes it.
    m_late_data_provider = provider;
    return true;
}

void progressive_send_filter::set_link_state(const link_state& state)
{
    if (m_store) m_store->set_link_state(state);
}

bool progressive_send_filter::get_arq_stats(arq_stats& stats) const
{
    if (m_store) stats = m_store->get_stats();
    return m_store != nullptr;
}

void progressive_send_filter::reset_stats()
{
    qos_send_filter::reset_stats();
    if (m_store) m_store->reset_stats();
}

uint32_t progressive_send_filter::get_cache_size() const
{
    // This is the size after rounding up to a power of two; 0 stands both for no store and for a
    // store without a cache.
    return m_store ? m_store->cache_size() : 0;
}

void progressive_send_filter::resend_packet(const buffer_handle& header, const buffer_handle& payload)
{
    uint8_t* header_bytes = (header ? header : payload).data();
    // The header is changed in the stored buffer itself, not in a copy. Writing the id again
    // leaves the sequence bits in byte 11 alone when the id has no top byte.
    progressive_packet_format::set_stream_id(header_bytes, m_stream_id);
    set_packet_type(header_bytes, m_short_stream_id ? packet_type::resend_short_id : packet_type::resend);
    send_with_stats(header, payload, true, {});
}

late_data progressive_send_filter::give_late_data(uint32_t sequence)
{
    // Without a provider the result has ok unset and empty buffers.
    return m_late_data_provider ? m_late_data_provider->give_late_data(sequence) : late_data{};
}

void progressive_send_filter::update_last_good(uint32_t sequence)
{
    // This only passes the number on; the store frees its own entries after the call.
    if (m_handler) m_handler->update_last_good(sequence);
}

}  // namespace vemo
