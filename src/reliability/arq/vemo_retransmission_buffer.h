#pragma once

#include "reliability/arq/retransmission_buffer.h"

namespace vemo {

/// The retransmission store for 16-bit sequence numbers. It resends a packet freely a few times, and then no
/// more often than a protection time that grows with the congestion.
/// Owned by the send filter; every call is made under the sink mutex.
class vemo_retransmission_buffer final : public retransmission_buffer {
public:
    vemo_retransmission_buffer(retransmission_handler& handler, const options& options);

private:
    bool may_resend_again(uint32_t age_ms, uint8_t count) const override;
    void log_too_soon(uint32_t sequence, uint8_t count) const override;

    uint32_t protection_ms() const;
};

}  // namespace vemo
