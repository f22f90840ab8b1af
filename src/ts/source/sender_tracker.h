#pragma once

#include <optional>
#include <string>

#include "core/common/runtime/asio.h"

namespace vemo {

/// Knows who is sending to a source, and notices when two senders take turns.
/// Owned by the transport-stream source; every call is made under its listener mutex.
class sender_tracker {
public:
    enum class change {
        none,
        first_sender,
        /// Another sender, after the previous one had fallen silent.
        takeover,
        collision_began,
        collision_goes_on,
        /// One sender has been alone for long enough.
        collision_ended,
    };

    change on_datagram(const udp_endpoint& sender);

    const std::optional<udp_endpoint>& sender() const { return m_sender; }
    /// The sender's address as text. It does not flip back and forth during a collision.
    const std::string& published_address() const { return m_published_address; }

private:
    change classify(const udp_endpoint& sender, std::int64_t now) const;

    std::optional<udp_endpoint> m_sender;
    std::string m_published_address;
    std::int64_t m_last_seen_ms = 0;
    std::optional<std::int64_t> m_collision_until_ms;
};

}  // namespace vemo
