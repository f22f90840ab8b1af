/// What the owner of a muxer may plug into it. All of it is called on the muxer's thread, inside its calls.
#pragma once

#include "core/common/runtime/bytes.h"

namespace vemo {

/// Takes the muxer's packets in place of the buffer of read_data.
class muxy_output {
public:
    virtual ~muxy_output() = default;
    virtual void on_packet(byte_view packet) = 0;
};

class muxy_event_listener {
public:
    virtual ~muxy_event_listener() = default;
    /// A frame was refused because its queue is full.
    virtual void on_push_failure() = 0;
    /// A frame was cut short or dropped because it is too long.
    virtual void on_buffer_overflow() = 0;
    virtual void on_reset() = 0;
};

}  // namespace vemo
