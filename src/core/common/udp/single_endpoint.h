#pragma once

#include "core/common/udp/datagram.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace vemo {

class DTLSHandler;

/// The one remote endpoint that a network serves outside its table, with its handler and its DTLS client
/// session. A member of the network; any thread may call it. What it lets go of is stopped and released
/// outside its lock.
class single_endpoint {
public:
    /// Names one state of the endpoint, so that a job that was queued for it cannot touch a later one.
    using ticket = std::uint64_t;

    struct route {
        std::shared_ptr<udp_receive_handler> handler;
        std::shared_ptr<DTLSHandler> session;
    };

    /// A session with another endpoint is stopped; one with the same endpoint stays.
    ticket assign(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler);
    /// Forgets the endpoint and stops the session, but holds the handler until `release_handler`.
    ticket detach();
    void release_handler(ticket detached);
    void clear();

    /// Replaces and stops any earlier session. Fails when the ticket is out of date.
    bool install_session(ticket assigned, std::shared_ptr<DTLSHandler> session);
    void drop_session();

    route current() const;
    /// Empty unless `endpoint` is the one that is served.
    route find(const udp_endpoint& endpoint) const;

private:
    mutable std::mutex m_mutex;
    udp_endpoint m_endpoint;
    route m_route;
    ticket m_ticket = 0;
};

}  // namespace vemo
