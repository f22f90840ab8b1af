#pragma once

#include "reliability/arq/late_data_provider.h"

namespace vemo {

/// An upload's send filter as its retransmission store sees it. Called on the upload's worker.
class progressive_retransmission_handler {
public:
    virtual void resend_packet(const buffer_handle& header, const buffer_handle& payload) = 0;
    virtual late_data give_late_data(uint32_t sequence) = 0;
    virtual void update_last_good(uint32_t sequence) = 0;

protected:
    ~progressive_retransmission_handler() = default;
};

}  // namespace vemo
