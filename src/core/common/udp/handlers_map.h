#pragma once

#include "core/common/udp/datagram.h"

#include <tsl/robin_map.h>

#include <memory>
#include <mutex>

namespace vemo {

class DTLSHandler;

/// What a network knows of one endpoint of its table. Never changed once it is in a table.
struct handler_entry {
    /// Empty while a peer has opened a DTLS session that nobody has added a handler for.
    std::shared_ptr<udp_receive_handler> handler;
    /// The endpoint's DTLS server session, if it has one.
    std::shared_ptr<DTLSHandler> session;
};

/// One table of remote endpoints. A network owns it; any thread may call it.
///
/// It is looked at for every datagram and seldom changed. So a writer changes a copy and then publishes it,
/// and a reader waits for no more than the swap of a pointer. Entries are released outside its locks.
class handlers_map {
public:
    using entry_ptr = std::shared_ptr<const handler_entry>;

    entry_ptr find(const udp_endpoint& endpoint) const;

    /// An endpoint that is present takes the new handler and keeps its session; the answer is then false.
    bool add(const udp_endpoint& endpoint, handler_entry entry);
    /// Stops the endpoint's DTLS session. False when the endpoint has no entry.
    bool remove(const udp_endpoint& endpoint) const;
    /// Takes the entry out. False when there is none.
    bool erase(const udp_endpoint& endpoint);
    /// Takes every entry out and stops its session.
    void clear();

    std::size_t size() const { return snapshot()->size(); }

private:
    struct endpoint_hash {
        std::size_t operator()(const udp_endpoint& endpoint) const;
    };
    using table = tsl::robin_map<udp_endpoint, entry_ptr, endpoint_hash>;
    using table_ptr = std::shared_ptr<const table>;

    table_ptr snapshot() const;
    /// Gives the table that was current, for the caller to release once it holds no lock.
    [[nodiscard]] table_ptr publish(table next);

    std::mutex m_writer_mutex;  // Held from copying a table to publishing the copy.
    mutable std::mutex m_table_mutex;
    table_ptr m_table = std::make_shared<table>();
};

}  // namespace vemo
