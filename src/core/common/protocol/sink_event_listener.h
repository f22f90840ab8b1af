#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vemo {

class buffer_handle;
class data_sink;
struct migrate_request_msg;

/// A listener's answer to a request to migrate.
struct migrate_decision {
    bool accepted = false;
    std::uint32_t reply_value = 0;  ///< Goes back to the server in the reply.
    std::uint64_t source_ssrc = 0;  ///< The source whose packets the sink takes from now on.
};

/// The owner of a sink, as the sink sees it. The sink holds it by a shared reference until it stops.
/// Calls come on the stream's worker thread (`on_key_frame` on the sending thread), and an implementer takes
/// its own locks. Requests of the server are refused unless the owner overrides them.
class sink_event_listener {
public:
    using sink_ptr = std::shared_ptr<data_sink>;

    virtual ~sink_event_listener() = default;

    /// True grants the request.
    virtual bool on_pause_request(const sink_ptr&) { return false; }
    virtual bool on_resume_request(const sink_ptr&) { return false; }
    virtual migrate_decision on_migrate_request(const sink_ptr&, const migrate_request_msg&) { return {}; }
    virtual void on_play_rate(const sink_ptr&, float /*rate*/) {}

    /// The start filter found the key frame at which the stream begins. An answer other than 0 goes to the
    /// sink's own key-frame hook.
    virtual std::uint64_t on_key_frame(const sink_ptr&, const std::string& /*filter_text*/,
                                       std::uint32_t /*filter_value*/, std::uint64_t /*pts*/)
    {
        return 0;
    }

    /// The sink has failed for good; its status code and error text say why.
    virtual void on_data_sink_fatal_error(const sink_ptr& sink) = 0;

    /// The server accepted the session.
    virtual void on_push_sink_ready(const sink_ptr& sink) = 0;

    /// The master link of a bonded sink is connected.
    virtual void on_push_sink_master_ready(const sink_ptr& sink) = 0;

    /// The server answered the port test.
    virtual void on_push_sink_port_tested(const sink_ptr&) {}

    /// A bonded link received a packet for the bonded sink; the wrapper is already removed.
    virtual void on_sink_packet(const sink_ptr& sink, const buffer_handle& packet) = 0;
};

}  // namespace vemo
