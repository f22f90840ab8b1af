#pragma once

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/udp/udp_receive_handler.h"

namespace vemo {

class UDPNetwork;

/// The control channel to a peer-to-peer target, on the first socket of the push session's own network and
/// never under DTLS. As the network's accept handler it hears every sender that has no handler of its own,
/// and it follows its peer: whoever last sent a datagram with the right stream id gets the next packet.
///
/// The push session owns it. It and the network hold each other until `stop`, and a network has one accept
/// handler, so stop a channel before starting its successor. `handleReceive` comes on the worker thread; any
/// thread may make the other calls.
class P2PSendRecv final : public sendrecv_logic, public udp_receive_handler {
public:
    P2PSendRecv(io_context& io, std::shared_ptr<UDPNetwork> network, const udp_endpoint& remote,
                bool serialize_receive = false);

    /// Starts, becomes the accept handler and allows broadcasts. Throws `boost::system::system_error`, and
    /// stays started, when the socket refuses that. A network over host I/O has no socket to ask.
    bool start(std::shared_ptr<nelt_message_handler> owner) override;
    bool stop() override;

    /// Sends one request_once to another address than the peer's, such as the broadcast address. Media that
    /// is sent meanwhile still goes to the peer.
    bool send_request_to(const udp_endpoint& destination, buffer_handle packet);

    udp_endpoint get_remote_endpoint() const override;
    void set_remote_address(const udp_endpoint& remote);

    std::uint16_t get_local_port() const;
    int get_native_socket() const;
    bool is_external_context() const;

    bool handleReceive(const error_code& error, std::size_t size, buffer_handle packet, int socket_index,
                       const udp_endpoint& sender, receive_time time) override;

private:
    bool send_packet(const buffer_handle& first, const buffer_handle& second,
                     const buffer_handle& third) override;
    bool send_packet(const fragment_list& packet) override;

    bool is_from_peer(const buffer_handle& packet) const;

    const std::shared_ptr<UDPNetwork> m_network;

    mutable std::mutex m_peer_mutex;  ///< Guards m_remote; no call is made under it.
    udp_endpoint m_remote;
};

}  // namespace vemo
