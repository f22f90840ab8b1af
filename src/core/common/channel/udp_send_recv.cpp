/*
 * Joins the control channel to a UDPNetwork. handleReceive filters what the network delivers by
 * stream id and hands the rest to the base class, whose outgoing packets come back through
 * send_packet and leave with or without DTLS. The network is held weakly and locked for the length
 * of a call, so it may go away first. The peer endpoint is both the destination of sends and the
 * key of the registration, so start, stop and a move must keep the two in step.
 */
#include "core/common/channel/udp_send_recv.h"

#include "core/common/channel/datagram_io.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_report_code.h"
#include "core/common/security/tls_verification.h"
#include "core/common/udp/udp_network.h"

namespace vemo {
namespace {

/// What the owner is told about an error of the socket.
constexpr int receive_error_code = 2;

std::string endpoint_text(const udp_endpoint& endpoint)
{
    return endpoint.address().to_string() + ':' + std::to_string(endpoint.port());
}

std::string outcome_text(dtls_report_code status, const certificate_details& details)
{
    return "negotiation result: " + std::to_string(static_cast<int>(status)) +
           " certificate verification result: " + tls_verification::status_text(details.status);
}

}  // namespace

UDPSendRecv::UDPSendRecv(io_context& io, std::weak_ptr<UDPNetwork> network, const udp_endpoint& remote,
                         const options& settings)
    : sendrecv_logic(io, settings.serialize_receive),
      m_network(std::move(network)),
      m_options(settings),
      m_remote(remote)
{
    VEMO_LOG(info, general) << "UDPSendRecv::UDPSendRecv this=" << this << " ep=" << endpoint_text(remote)
                            << " autodtls=" << settings.autodtls << " objects=" << m_live.count();
}

UDPSendRecv::~UDPSendRecv()
{
    VEMO_LOG(info, general) << "UDPSendRecv::~UDPSendRecv this=" << this
                            << " ep=" << endpoint_text(m_remote.load()) << " objects=" << m_live.others();
}

bool UDPSendRecv::start(std::shared_ptr<nelt_message_handler> owner, bool skip_registration)
{
    // The base refuses a channel that already runs, so a second start returns here and does not
    // register the handler twice.
    if (!sendrecv_logic::start(std::move(owner))) return false;
    if (const auto network = m_network.lock(); network && !skip_registration) register_with(*network);
    return true;
}

bool UDPSendRecv::stop()
{
    const udp_endpoint remote = get_remote_endpoint();
    VEMO_LOG(info, general) << "UDPSendRecv::stop()  stopping this=" << this
                            << " ep=" << endpoint_text(remote) << " dtls=" << m_dtls;
    // Must be read before the base class stops, which clears the running state. The endpoint is
    // likewise taken first, as the key under which the handler was added.
    const bool was_running = is_running();
    sendrecv_logic::stop();

    const auto network = m_network.lock();
    // Networks are used again, so a second stop would remove the handler of the next session.
    if (network && was_running) network->removeHandler(remote);
    // Tells whether the network still exists, not whether this call stopped anything: a second
    // stop also returns true while the network lives.
    return network != nullptr;
}

void UDPSendRecv::register_with(UDPNetwork& network)
{
    // Needs an object already owned by a shared_ptr, so it cannot be called from the constructor.
    // The cast is there because shared_from_this yields the base type.
    network.addHandler(get_remote_endpoint(), std::static_pointer_cast<UDPSendRecv>(shared_from_this()));
}

udp_endpoint UDPSendRecv::get_remote_endpoint() const
{
    return m_remote.load();
}

void UDPSendRecv::set_remote_address(const udp_endpoint& remote)
{
    const auto network = m_network.lock();
    if (!network) return;

    // A stopped channel is not registered and must not become so.
    const bool registered = is_running();
    // The old endpoint must go while m_remote still holds it. Once the new one is stored, the old
    // key is lost and its entry would stay in the network. register_with then reads the new value.
    if (registered) network->removeHandler(get_remote_endpoint());
    {
        std::lock_guard lock(m_peer_mutex);
        m_remote.store(remote);
    }
    if (registered) register_with(*network);
}

std::uint16_t UDPSendRecv::get_local_port() const
{
    const auto network = m_network.lock();
    return network ? network->getPort(m_options.socket_index) : 0;
}

int UDPSendRecv::get_native_socket() const
{
    const auto network = m_network.lock();
    return network ? network->get_socket() : -1;
}

bool UDPSendRecv::is_external_context() const
{
    const auto network = m_network.lock();
    return network && network->get_external_context();
}

bool UDPSendRecv::send_packet(const buffer_handle& first, const buffer_handle& second,
                              const buffer_handle& third)
{
    // Refuses an empty first buffer as well as a stopped channel; the second and third may be
    // empty.
    if (!is_running() || !first) {
        VEMO_LOG(debug, general) << "UDPSendRecv::send_packet - not running";
        return false;
    }
    const auto network = m_network.lock();
    return network && network->send_parts(get_remote_endpoint(), m_options.socket_index, first, second, third,
                                          uses_dtls(*network));
}

bool UDPSendRecv::send_packet(const fragment_list& packet)
{
    const auto network = m_network.lock();
    return network && send_fragments(*network, get_remote_endpoint(), m_options.socket_index, packet,
                                     uses_dtls(*network));
}

bool UDPSendRecv::handleReceive(const error_code& error, std::size_t size, buffer_handle packet, int,
                                const udp_endpoint&, receive_time)
{
    if (!is_running()) return false;
    if (!check_received("UDPSendRecv", error, size, packet)) {
        // A rejected datagram counts as handled, hence the true below. The owner hears of it only
        // when the socket reported an error; one that merely failed the check is dropped silently.
        if (const auto handler = owner(); handler && error) handler->on_receive_error(receive_error_code);
        return true;
    }

    const std::uint32_t ssrc = get_ssrc();
    const std::uint32_t previous = previous_ssrc();
    // An id of 0 means none has been set, so every stream passes. After a change from 7 to 9,
    // packets with 9 and late ones with 7 are accepted, while 8 is logged and dropped.
    if (ssrc != 0 && !carries_stream_id(packet, ssrc) && !carries_stream_id(packet, previous)) {
        VEMO_LOG(info, general) << "UDPSendRecv::handleReceive - ssrc error; ssrc=" << stream_id_of(packet)
                                << " expected=" << ssrc << " mmt=0 prev=" << previous;
        return false;
    }
    return handle_new_packet(packet);
}

void UDPSendRecv::notify_owner()
{
    if (const auto handler = owner()) handler->on_endpoint_notify();
}

void UDPSendRecv::report_send_failure()
{
    // The failed send may have been made under the sink mutex, which the owner takes to count the failure.
    asio::post(io(), [this, self = shared_from_this()] {
        if (const auto handler = owner()) handler->on_send_failed({}, send_failure::network_error);
    });
}

bool UDPSendRecv::dtls_enabled() const
{
    const auto network = m_network.lock();
    return network && uses_dtls(*network);
}

// Asked anew for each send, so a finished handshake takes effect with the next datagram. A network
// that is DTLS only answers true even before the handshake.
bool UDPSendRecv::uses_dtls(const UDPNetwork& network) const
{
    return m_dtls || network.dtls_only();
}

certificate_details UDPSendRecv::get_certificate_details() const
{
    std::lock_guard lock(m_peer_mutex);
    return m_certificate_details;
}

void UDPSendRecv::dtls_report_status(dtls_report_code status, const certificate_details& details)
{
    VEMO_LOG(debug, general) << "UDPSendRecv::dtls_report_status - " << outcome_text(status, details);

    const bool succeeded = dtls_negotiation_succeeded(status);
    // True only when an earlier handshake had succeeded. If the very first one fails, m_dtls is
    // still false and the owner gets the failed status with turned_off false.
    const bool turned_off = m_dtls && !succeeded;
    if (turned_off) {
        // m_dtls stays set, so that nothing leaves in the clear before the owner has ended the session.
        VEMO_LOG(error, general) << "UDPSendRecv::dtls_report_status - DTLS turned off. "
                                 << outcome_text(status, details);
    } else if (succeeded) {
        std::lock_guard lock(m_peer_mutex);
        // Stored before m_dtls is set and under the same lock, so whoever sees the flag set here
        // also gets these details. The lock is released before the owner is called.
        m_certificate_details = details;
        m_dtls = true;
    }
    if (const auto handler = owner()) handler->on_dtls_report_status(status, turned_off);
}

}  // namespace vemo
