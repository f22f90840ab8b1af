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
}

void UDPNetworkSingle::removeHandler(const udp_endpoint& endpoint)
{
    VEMO_LOG(info, general) << "UDPNetworkSingle::removeHandler - " << endpoint;
    m_finished = true;

    // The handler is usually the caller, so it is let go only after its call has returned.
    asio::post(get_io_service(), [this, self = shared_from_this(), ticket = m_single.detach()] {
        VEMO_LOG(info, general) << "UDPNetworkSingle::resetting handler";
        m_single.release_handler(ticket);
    });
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
