/*
 * Decides when a packet may be resent again, from its age, its resend count and the link's
 * congestion. The base class asks `may_resend_again` only from the second resend on, and calls
 * `log_too_soon` after counting a refusal.
 */
#include "reliability/arq/vemo_retransmission_buffer.h"

#include "core/common/runtime/logger.h"

namespace vemo {

namespace {

constexpr const char* log_prefix = "vemo_retransmission_buffer::handle_retransmission_request - ";

constexpr uint8_t free_resends = 4;
constexpr uint8_t max_congestion_for_free_resends = 50;

/// From this congestion on, the protection time rises in a line to two seconds at 100 %.
constexpr uint32_t protection_onset = 20;
constexpr uint32_t protection_ms_per_percent = 25;

constexpr uint64_t refusals_per_log_line = 16;

}  // namespace

vemo_retransmission_buffer::vemo_retransmission_buffer(retransmission_handler& handler,
                                                       const options& options)
    : retransmission_buffer(
          handler, options,
          {.ring_size = 0x10000, .entry_size = arq_request::entry_size::bits_16, .log_prefix = log_prefix})
{}

bool vemo_retransmission_buffer::may_resend_again(uint32_t age_ms, uint8_t count) const
{
    // Counts 1 to 3 pass at a congestion of up to 50, so with the unasked first resend four go out
    // freely; the fifth must wait out the protection time.
    return age_ms >= protection_ms() ||
           (count < free_resends && m_link.congestion <= max_congestion_for_free_resends);
}

void vemo_retransmission_buffer::log_too_soon(uint32_t sequence, uint8_t count) const
{
    const uint64_t ignored = get_stats().ignored;
    if (ignored % refusals_per_log_line != 0) return;
    VEMO_LOG(info, data_path) << log_prefix << "timing error; packet=" << sequence << " ignored=" << ignored
                              << " sent_times=" << +count << " congestion=" << +m_link.congestion
                              << " loss*1000=" << m_link.loss << " interval=" << m_link.interval_ms
                              << " protection=" << protection_ms() << " this=" << this;
}

uint32_t vemo_retransmission_buffer::protection_ms() const
{
    // Below the onset the unsigned subtraction would wrap. At 60 the line gives 40 * 25 = 1000 ms,
    // and the link's interval remains the lower bound.
    if (m_link.congestion < protection_onset) return m_link.interval_ms;
    return std::max(m_link.interval_ms, (m_link.congestion - protection_onset) * protection_ms_per_percent);
}

}  // namespace vemo
