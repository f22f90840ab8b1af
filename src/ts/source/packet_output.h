#pragma once

#include "core/common/runtime/buffer_handle.h"

namespace vemo {

/// What is given to a pcr_smoother with a buffer, and comes out with it unchanged.
struct packet_labels {
    bool marker = false;
    std::int32_t extra = 0;
};

/// Takes what a pcr_smoother releases. It outlives the smoother, and is called on the smoother's thread with
/// none of the smoother's locks held.
class packet_output {
public:
    /// `timestamp` is when the buffer was due, on the local 90 kHz clock. With `skip` it is being dropped.
    virtual void on_output_packet(bool skip, buffer_handle buffer, std::uint32_t timestamp,
                                  packet_labels labels) = 0;
    /// The smoother has had nothing to do.
    virtual void on_idle() {}

protected:
    ~packet_output() = default;
};

}  // namespace vemo
