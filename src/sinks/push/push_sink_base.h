#pragma once

#include "core/common/protocol/message_id.h"
#include "rate_control/limit_listener.h"
#include "sinks/base/network_sink.h"
#include "sinks/push/push_options.h"

namespace vemo {

/// A network sink that pushes a live stream to a server, as its owner sees it.
/// Ownership, threads and locks are those of `network_sink`.
class push_sink_base : public network_sink, public limit_listener {
public:
    using network_sink::start;

    /// Resolves the server, which may block, binds, and sends the first request. True means that the listener
    /// will hear of readiness or failure. After false it has heard of the failure, on this thread, only if
    /// `status` is set and the start was not silent.
    virtual bool start(push_start_options settings) = 0;

    virtual int link_count() const { return 0; }
    virtual bool is_bonded() const { return false; }

protected:
    using network_sink::network_sink;

    // Called with the sink mutex held.
    virtual void drop_limiter() = 0;
    virtual message_id connect_message_id() const = 0;
};

}  // namespace vemo
