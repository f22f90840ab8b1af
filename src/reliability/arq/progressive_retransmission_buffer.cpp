/*
 * Keeps sent packets in a ring indexed by the low bits of the sequence number, and answers
 * requests from it. Storing fills an entry, and a confirmed number frees those before it; a
 * request can carry such a number along with its list. With no ring, each requested number goes to
 * the handler to be produced again.
 */
#include "reliability/arq/progressive_retransmission_buffer.h"

#include "core/common/runtime/clock.h"
#include "core/common/runtime/logger.h"
#include "reliability/arq/arq_request.h"

#include <bit>

namespace vemo {

namespace {

bool is_before(uint32_t sequence, uint32_t other)
{
    // Reading the difference as signed keeps the order across a wrap: 0xFFFFFFFF - 2 is -3, so
    // 0xFFFFFFFF comes before 2. This holds for numbers less than 2^31 apart.
    return static_cast<int32_t>(sequence - other) < 0;
}

}  // namespace

// The mask in entry_for needs a power of two, so 1000 becomes 1024. The limit is itself a power of
// two, so rounding after it cannot exceed it.
progressive_retransmission_buffer::progressive_retransmission_buffer(
    progressive_retransmission_handler& handler, uint64_t requested_size)
    : m_handler(handler),
      m_cache(requested_size == 0 ? 0 : std::bit_ceil(std::min<uint64_t>(requested_size, max_cache_size)))
{
    VEMO_LOG(info, data_path)
        << "progressive_retransmission_buffer::progressive_retransmission_buffer - cache_size="
        << cache_size();
}

progressive_retransmission_buffer::~progressive_retransmission_buffer()
{
    VEMO_LOG(info, data_path) << "progressive_retransmission_buffer::~progressive_retransmission_buffer";
}

void progressive_retransmission_buffer::store(const buffer_handle& header, const buffer_handle& payload,
                                              uint32_t sequence)
{
    if (!m_cache.empty()) entry_for(sequence) = {header, payload, sequence, std::nullopt};
}

void progressive_retransmission_buffer::acknowledge(uint32_t sequence)
{
    if (is_before(sequence, m_last_released)) return;

    // One round of the cache reaches every entry, however far ahead the number is. An entry may already hold
    // a later packet, which the receiver can still ask for.
    const uint32_t steps = std::min(sequence - m_last_released, cache_size());
    for (uint32_t step = 0; step < steps; ++step) {
        entry& cached = entry_for(m_last_released + step);
        if (is_before(cached.sequence, sequence)) cached = {};
    }
    m_last_released = sequence;
}

void progressive_retransmission_buffer::handle_retransmission_request(byte_view datagram)
{
    if (m_stopped) return;

    arq_request request(datagram, arq_request::entry_size::bits_32);
    if (request.state() == arq_request::status::fragment) {
        VEMO_LOG(warning, data_path)
            << "progressive_retransmission_buffer::handle_retransmission_request - fragment; size="
            << request.body_size();
    } else if (request.state() == arq_request::status::broken) {
        VEMO_LOG(warning, data_path)
            << "progressive_retransmission_buffer::handleArqRequest - bad ARQ request. num requests="
            << request.count();
    }

    // Taken before the list, so that a cached packet the receiver has just confirmed is not
    // resent.
    if (const auto last_good = request.last_good()) {
        m_handler.update_last_good(*last_good);
        acknowledge(*last_good);
    }
    // One time serves the whole request. A number listed twice has age 0 the second time, which is
    // too soon for any interval above 0.
    const uint32_t now = now_ms32();
    while (const auto sequence = request.next()) answer(*sequence, now);
}

void progressive_retransmission_buffer::answer(uint32_t sequence, uint32_t now)
{
    // Has to come first, since entry_for would index into an empty vector.
    if (m_cache.empty()) {
        // The provider sends the packet itself, in its own time.
        m_handler.give_late_data(sequence);
        ++m_stats.resent;
        return;
    }

    entry& cached = entry_for(sequence);
    // Unsigned subtraction keeps the age right when the clock wraps. A packet not yet resent has
    // no time and passes at once.
    const bool too_soon = cached.last_resend_ms && now - *cached.last_resend_ms < m_link.interval_ms;
    if (!cached.payload) {
        ++m_stats.not_stored;
    } else if (cached.sequence != sequence || too_soon) {
        // Numbers a ring length apart share an entry: with 1024 entries, a request for 5 may find
        // 1029 there.
        ++m_stats.ignored;
    } else {
        m_handler.resend_packet(cached.header, cached.payload);
        cached.last_resend_ms = now;
        ++m_stats.resent;
    }
}

}  // namespace vemo
