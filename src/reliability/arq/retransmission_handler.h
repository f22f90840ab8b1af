#pragma once

#include <cstdint>

namespace vemo {

class buffer_handle;
class fragment_list;

/// A live send filter as its retransmission store sees it. The buffers are the stored ones and must not be
/// changed. Every call is made under the sink mutex.
class retransmission_handler {
public:
    virtual void resend_packet(const buffer_handle& header, const buffer_handle& payload,
                               uint32_t time_ms) = 0;
    virtual void resend_fragments(const buffer_handle& header, const fragment_list& payload,
                                  uint32_t time_ms) = 0;

protected:
    ~retransmission_handler() = default;
};

}  // namespace vemo
