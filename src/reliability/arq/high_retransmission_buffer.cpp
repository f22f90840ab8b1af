/*
 * Sets up the store for 20-bit numbers: a ring of 0x100000 entries, one for each possible number,
 * requests with 32-bit entries, and a resend rule that goes by time alone.
 */
#include "reliability/arq/high_retransmission_buffer.h"

#include "core/common/runtime/logger.h"

namespace vemo {

high_retransmission_buffer::high_retransmission_buffer(retransmission_handler& handler,
                                                       const options& options)
    : retransmission_buffer(handler, options,
                            {.ring_size = 0x100000,
                             .entry_size = arq_request::entry_size::bits_32,
                             .log_prefix = "retransmission_buffer::handle_retransmission_request - "})
{}

bool high_retransmission_buffer::may_resend_again(uint32_t age_ms, uint8_t /*count*/) const
{
    // An age equal to the interval is enough: with 10 ms, 9 is refused and 10 passes.
    return age_ms >= m_link.interval_ms;
}

void high_retransmission_buffer::log_too_soon(uint32_t /*sequence*/, uint8_t /*count*/) const
{
    VEMO_LOG(debug, data_path)
        << "vemo_retransmission_buffer::handle_retransmission_request - timing error; this=" << this;
}

}  // namespace vemo
