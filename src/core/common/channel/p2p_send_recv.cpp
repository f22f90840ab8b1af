/*
 * Connects the control logic of `sendrecv_logic` to one peer on a `UDPNetwork`. Outgoing packets
 * leave through `send_packet` for the address in `m_remote`. Incoming ones arrive in
 * `handleReceive`, which checks size and stream id, takes the sender as the new `m_remote` and
 * only then passes the packet to the base class, so that a reply made there already goes to the
 * new address. `start` registers with the network and `stop` withdraws.
 */
#include "core/common/channel/p2p_send_recv.h"

#include "core/common/channel/datagram_io.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/udp_network.h"

namespace vemo {
namespace {

constexpr int first_socket = 0;
constexpr bool without_dtls = false;

bool refuse_send()
{
    VEMO_LOG(debug, general) << "P2PSendRecv::send_packet - not running";
    return false;
}

}  // namespace

P2PSendRecv::P2PSendRecv(io_context& io, std::shared_ptr<UDPNetwork> network, const udp_endpoint& remote,
                         bool serialize_receive)
    : sendrecv_logic(io, serialize_receive), m_network(std::move(network)), m_remote(remote)
{
    VEMO_LOG(info, general) << "P2PSendRecv::P2PSendRecv";
}

bool P2PSendRecv::start(std::shared_ptr<nelt_message_handler> owner)
{
    // The base class refuses a second start, so a running channel neither changes its owner nor
    // registers again.
    if (!sendrecv_logic::start(std::move(owner))) return false;
    m_network->set_accept_handlers(std::static_pointer_cast<P2PSendRecv>(shared_from_this()));
    if (is_external_context()) return true;
    if (const error_code error = m_network->enable_broadcast())
        throw boost::system::system_error(error, "set_option");
    return true;
}

bool P2PSendRecv::stop()
{
    VEMO_LOG(info, general) << "P2PSendRecv::stop()";
    // Read before the base class stops, because that clears the flag.
    const bool was_running = is_running();
    sendrecv_logic::stop();
    // A second stop would remove the accept handler of this channel's successor.
    if (was_running) m_network->set_accept_handlers(nullptr);
    return true;
}

udp_endpoint P2PSendRecv::get_remote_endpoint() const
{
    std::lock_guard lock(m_peer_mutex);
    return m_remote;
}

void P2PSendRecv::set_remote_address(const udp_endpoint& remote)
{
    std::lock_guard lock(m_peer_mutex);
    m_remote = remote;
}

std::uint16_t P2PSendRecv::get_local_port() const
{
    return m_network->getPort(first_socket);
}

int P2PSendRecv::get_native_socket() const
{
    return m_network->get_socket();
}

bool P2PSendRecv::is_external_context() const
{
    return m_network->get_external_context();
}

bool P2PSendRecv::send_request_to(const udp_endpoint& destination, buffer_handle packet)
{
    // The kind is request_once because the timer resends through `send_packet`, which goes to the
    // peer and not to `destination`. The request is still entered as pending, so a reply with its
    // sequence number can reach the owner.
    const buffer_handle wire = prepare_control_message(std::move(packet), control_kind::request_once);
    return wire && m_network->send_parts(destination, first_socket, wire, {}, {}, without_dtls);
}

bool P2PSendRecv::send_packet(const buffer_handle& first, const buffer_handle& second,
                              const buffer_handle& third)
{
    if (!is_running() || !first) return refuse_send();
    return m_network->send_parts(get_remote_endpoint(), first_socket, first, second, third, without_dtls);
}

bool P2PSendRecv::send_packet(const fragment_list& packet)
{
    if (!is_running()) return refuse_send();
    return send_fragments(*m_network, get_remote_endpoint(), first_socket, packet, without_dtls);
}

bool P2PSendRecv::handleReceive(const error_code& error, std::size_t size, buffer_handle packet, int,
                                const udp_endpoint& sender, receive_time)
{
    // The size check comes first, because `is_from_peer` and `stream_id_of` read the header
    // without one of their own.
    if (!is_running() || !check_received("P2PSendRecv", error, size, packet)) return false;
    if (!is_from_peer(packet)) {
        VEMO_LOG(info, general) << "P2PSendRecv::handleReceive - ssrc error; ssrc=" << stream_id_of(packet)
                                << " expected=" << get_ssrc();
        return false;
    }
    set_remote_address(sender);
    handle_new_packet(packet);
    // True even if the base class dropped the packet, for example because it could not be
    // decrypted.
    return true;
}

// While our own id is 0 every packet passes. After a change from 5 to 7, packets with either id
// pass, so those that the peer sent before it learned of the change still count.
bool P2PSendRecv::is_from_peer(const buffer_handle& packet) const
{
    const std::uint32_t ssrc = get_ssrc();
    const std::uint32_t previous = previous_ssrc();
    // A previous id of 0 only means that there was none. Were it accepted, twelve zero bytes from anyone
    // would draw the video to their sender.
    return ssrc == 0 || carries_stream_id(packet, ssrc) ||
           (previous != 0 && carries_stream_id(packet, previous));
}

}  // namespace vemo
