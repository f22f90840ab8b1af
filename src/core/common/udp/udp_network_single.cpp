#include "core/common/udp/udp_network_single.h"

#include "core/common/runtime/logger.h"

namespace vemo {

UDPNetworkSingle::UDPNetworkSingle(io_context& io_service, std::shared_ptr<chunked_buffer_pool> pool)
    : UDPNetwork(io_service, {.pool = std::move(pool)})
{
    VEMO_LOG(debug, general) << "UDPNetworkSingle::UDPNetworkSingle";
}

UDPNetworkSingle::~UDPNetworkSingle()
{
    VEMO_LOG(debug, general) << "UDPNetworkSingle::~UDPNetworkSingle";
}

void UDPNetworkSingle::addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                                  const srp_credentials& srp)
{
    VEMO_LOG(info, general) << "UDPNetworkSingle::addHandler - " << endpoint;
    const auto ticket = m_single.assign(endpoint, std::move(handler));
    {
        // A handler that moves to another endpoint is removed and added again, on the same socket.
        const std::lock_guard lock(m_lifecycle_mutex);
        m_finished = m_sockets.size() == 0;
    }
    post_dtls_client_setup(endpoint, ticket, srp);
    {
        const std::lock_guard lock(m_peer_mutex);
        m_served = endpoint;
    }
    connect_socket();
}

void UDPNetworkSingle::removeHandler(const udp_endpoint& endpoint)
{
    VEMO_LOG(info, general) << "UDPNetworkSingle::removeHandler - " << endpoint;
    m_finished = true;
    {
        const std::lock_guard lock(m_peer_mutex);
        m_served.reset();
    }
    connect_socket();

    // The handler is usually the caller, so it is let go only after its call has returned.
    asio::post(get_io_service(), [this, self = shared_from_this(), ticket = m_single.detach()] {
        VEMO_LOG(info, general) << "UDPNetworkSingle::resetting handler";
        m_single.release_handler(ticket);
    });
}

void UDPNetworkSingle::set_accept_handlers(std::shared_ptr<udp_receive_handler> handlers)
{
    UDPNetwork::set_accept_handlers(std::move(handlers));
    connect_socket();
}

// A connected socket spares the kernel a route lookup for each datagram. It also drops those of any other
// sender, and reports a datagram that found no receiver as an error of the next send or receive.
void UDPNetworkSingle::connect_socket()
{
    const std::lock_guard lock(m_peer_mutex);
    const auto peer = has_accept_handlers() ? std::nullopt : m_served;
    if (const error_code error = m_sockets.connect(0, peer); error && peer)
        VEMO_LOG(debug, general) << "UDPNetworkSingle::connect_socket - left unconnected: "
                                 << error.message();
}

void UDPNetworkSingle::handleReceive(received_datagram datagram)
{
    if (m_finished) {
        VEMO_LOG(debug, general) << "UDPNetworkSingle::handleReceive finished - skipping";
        return;
    }
    if (!datagram.error) receive_without_table(std::move(datagram));
}

void UDPNetworkSingle::on_receive_event(receive_event event, int /*socket_index*/)
{
    switch (event) {
    case receive_event::no_buffers:
        VEMO_LOG(error, general) << "UDPNetworkSingle::receive - No buffers available";
        break;
    case receive_event::aborted: VEMO_LOG(debug, general) << "UDPNetworkSingle::receive aborted"; break;
    case receive_event::socket_failed:
        VEMO_LOG(error, general) << "UDPNetworkSingle::receive - ERROR (socket closed)";
        break;
    }
}

void UDPNetworkSingle::dtls_handshake_complete(const dtls_peer_context& peer,
                                               const certificate_details& certificate)
{
    VEMO_LOG(debug, general) << "void UDPNetworkSingle::dtls_handshake_complete - turned dtls state to on";
    report_dtls_completion(m_single.find(peer.endpoint).handler, certificate);
}

}  // namespace vemo
