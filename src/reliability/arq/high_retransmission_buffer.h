#pragma once

#include "reliability/arq/retransmission_buffer.h"

namespace vemo {

/// The retransmission store for 20-bit sequence numbers, which a stream needs when its latency holds more
/// packets than 16 bits can tell apart. It resends a packet at most once in each interval.
/// Owned by the send filter; every call is made under the sink mutex.
class high_retransmission_buffer final : public retransmission_buffer {
public:
    high_retransmission_buffer(retransmission_handler& handler, const options& options);

private:
    bool may_resend_again(uint32_t age_ms, uint8_t count) const override;
    void log_too_soon(uint32_t sequence, uint8_t count) const override;
};

}  // namespace vemo
