#pragma once

#include "core/common/udp/udp_network.h"

#include <mutex>
#include <optional>

namespace vemo {

/// The network of a stream that uses one local interface: one socket, one remote endpoint, one handler.
/// Datagrams of other senders go to the accept handler. Ownership, threads and locks are those of
/// `UDPNetwork`.
class UDPNetworkSingle final : public UDPNetwork {
public:
    UDPNetworkSingle(io_context& io_service, std::shared_ptr<chunked_buffer_pool> pool);
    ~UDPNetworkSingle() override;

    /// Always starts a DTLS client towards the endpoint, whatever the handler's `autodtls` says.
    void addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                    const srp_credentials& srp = {}) override;
    /// The network neither sends nor delivers until it is given the next handler.
    void removeHandler(const udp_endpoint& endpoint) override;
    /// Datagrams of other senders reach the handler, which a connected socket would not let through.
    void set_accept_handlers(std::shared_ptr<udp_receive_handler> handlers) override;

    void dtls_handshake_complete(const dtls_peer_context& peer,
                                 const certificate_details& certificate) override;

private:
    void handleReceive(received_datagram datagram) override;
    void on_receive_event(receive_event event, int socket_index) override;
    void deliver(const received_datagram& datagram) override { deliver_without_table(datagram); }
    /// Connects the socket to the endpoint that it serves alone, and otherwise leaves it unconnected.
    void connect_socket();

    std::mutex m_peer_mutex;  ///< Guards the endpoint and keeps its connects in order.
    std::optional<udp_endpoint> m_served;
};

}  // namespace vemo
