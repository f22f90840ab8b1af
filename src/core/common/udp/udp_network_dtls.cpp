// UDPNetwork: making the DTLS sessions, feeding them, and answering their calls.

#include "core/common/runtime/logger.h"
#include "core/common/security/dtls_client.h"
#include "core/common/security/dtls_server.h"
#include "core/common/udp/handlers_map.h"
#include "core/common/udp/udp_network.h"

namespace vemo {

std::shared_ptr<DTLSHandler> UDPNetwork::get_dtls_handler(const udp_endpoint& endpoint) const
{
    if (auto single = m_single.find(endpoint); single.handler) return std::move(single.session);
    if (!has_accept_handlers()) return m_single.current().session;
    const auto entry = find_entry(endpoint);
    return entry ? entry->session : nullptr;
}

void UDPNetwork::post_dtls_client_setup(const udp_endpoint& endpoint, single_endpoint::ticket ticket,
                                        const srp_credentials& srp)
{
    asio::post(m_io_service, [self = shared_from_this(), endpoint, ticket, srp] {
        self->setup_dtls_client_handler(endpoint, ticket, srp);
    });
}

void UDPNetwork::setup_dtls_client_handler(const udp_endpoint& endpoint, single_endpoint::ticket ticket,
                                           const srp_credentials& srp)
{
    if (m_finished) return;

    // A session whose set-up failed sends nothing and passes the endpoint's datagrams on as they are.
    const auto settings = current_settings();
    const auto session = std::make_shared<dtls_client>(weak_from_this());
    session->init_client_CTX({.verify_certificate = settings.dtls_verify,
                              .expected_host = settings.dtls_expected_host,
                              .srp_user = srp.user,
                              .srp_password = srp.password,
                              .cipher_list = settings.dtls_ciphers});

    // It is in place before its first flight leaves, so that the answer cannot miss it.
    if (!m_single.install_session(ticket, session)) return;
    VEMO_LOG(debug, general)
        << "UDPNetwork::setup_dtls_client_handler  - setting dtls state to dtls_unknown; this=" << this;
    session->initiate_dtls_handshake(dtls_peer_context::init(0, endpoint));
    VEMO_LOG(info, general)
        << "UDPNetwork::setup_dtls_client_handler DTLS HS has been initiated by client from=" << endpoint
        << " this=" << this;
}

std::shared_ptr<dtls_server> UDPNetwork::make_dtls_server(const udp_endpoint& endpoint,
                                                          const handlers_map& map)
{
    const auto settings = current_settings();
    auto session = std::make_shared<dtls_server>(weak_from_this());
    const dtls_server::options server{.private_key_file = settings.dtls_server.key_file,
                                      .certificate_chain_file = settings.dtls_server.certificate_file,
                                      .pass_phrase = settings.dtls_server.password,
                                      .cipher_list = settings.dtls_server.ciphers,
                                      .srp_users = {settings.srp_users.begin(), settings.srp_users.end()}};
    if (session->init_server_CTX(server, dtls_peer_context::init(0, endpoint))) return session;

    VEMO_LOG(error, data_path) << "UDPNetwork::handlers_map::add DTLS server init failed "
                               << endpoint.address() << " size=" << map.size() << " this=" << &map;
    return nullptr;
}

void UDPNetwork::receive_as_dtls_server(received_datagram datagram)
{
    auto entry = find_entry(datagram.sender);
    if (!entry && is_dtls_handshake_packet(datagram.buffer.bytes())) {
        addHandler(datagram.sender, nullptr);
        entry = find_entry(datagram.sender);
    }
    if (!entry) return;

    if (is_dtls_packet(datagram.buffer.bytes()))
        return dtls_decrypt_if_needed(entry->session, std::move(datagram));
    VEMO_LOG(warning, general) << "UDPNetwork::handleReceive - received non-dtls packet; this=" << this;
}

/// Anyone can forge a plain datagram, and a forged redirect would lead the stream to the forger's server.
bool UDPNetwork::drop_if_dtls_only(const udp_endpoint& sender) const
{
    if (!m_dtls_only) return false;
    VEMO_LOG(debug, data_path) << "UDPNetwork::handleReceive - dtls only, ignoring a plain datagram from "
                               << sender << " this=" << this;
    return true;
}

void UDPNetwork::dtls_decrypt_if_needed(const std::shared_ptr<DTLSHandler>& session,
                                        received_datagram datagram)
{
    // It must not reach the session either, which would take it for the end of DTLS.
    if ((!session || !is_dtls_packet(datagram.buffer.bytes())) && drop_if_dtls_only(datagram.sender)) return;
    if (!session) {
        VEMO_LOG(debug, data_path) << "UDPNetwork::dtls_decrypt_if_needed - no dtls this=" << this;
        return deliver(datagram);
    }
    m_dtls_receive_time = datagram.time;
    session->handle_receive(std::move(datagram.buffer),
                            dtls_peer_context::init(datagram.socket_index, datagram.sender));
}

void UDPNetwork::dtls_deliver_packet(buffer_handle packet, const dtls_peer_context& peer)
{
    if (m_finished || !packet) return;
    // A session that could not be set up passes datagrams on as they came.
    const auto session = get_dtls_handler(peer.endpoint);
    if (!(session && session->is_established()) && drop_if_dtls_only(peer.endpoint)) return;

    const std::size_t size = packet.size();
    deliver({.buffer = std::move(packet),
             .size = size,
             .socket_index = peer.socket_index,
             .sender = peer.endpoint,
             .time = m_dtls_receive_time});
}

bool UDPNetwork::dtls_send_packet(const buffer_handle& datagram, const dtls_peer_context& peer)
{
    if (!datagram) {
        VEMO_LOG(warning, general) << "UDPNetwork::dtls_send_packet - called without buffer";
        return false;
    }

    const auto error = send_buffer(peer.endpoint, peer.socket_index, datagram, 0);
    if (!error && m_finished) {
        VEMO_LOG(warning, general) << "UDPNetwork::dtls_send_packet - socket is not open. sockID = "
                                   << peer.socket_index << " this=" << this;
    } else if (!error) {
        VEMO_LOG(warning, general)
            << "UDPNetwork::dtls_send_packet - can't create UDPSocketProvider. m_sockets is too small. size="
            << m_sockets.size() << " required index: " << peer.socket_index << " this=" << this;
    } else if (*error) {
        VEMO_LOG(info, general) << "UDPNetwork::send - sync send failed. e=" << error->value()
                                << " msg=" << error->message() << " this=" << this << " to=" << peer.endpoint;
        if (!m_finished) report_send_failure(peer.endpoint);
    }
    return error && !*error;
}

void UDPNetwork::dtls_handshake_complete(const dtls_peer_context& peer,
                                         const certificate_details& certificate)
{
    const auto single = m_single.find(peer.endpoint).handler;
    const bool is_client = single || !has_accept_handlers();
    VEMO_LOG(debug, general) << "void UDPNetwork::dtls_handshake_complete "
                             << (is_client ? "(client)" : "(server)")
                             << "- turned dtls state to on this=" << this;
    report_dtls_completion(is_client ? single : table_handler(peer.endpoint), certificate);
}

void UDPNetwork::report_dtls_completion(const std::shared_ptr<udp_receive_handler>& handler,
                                        const certificate_details& certificate)
{
    if (!handler) return;
    const bool verified = certificate.status == certificate_status::verified;
    handler->dtls_report_status(verified ? dtls_report_code::verified : dtls_report_code::not_verified,
                                certificate);
}

void UDPNetwork::dtls_handshake_failed(dtls_report_code code, const certificate_details& certificate)
{
    // A server session reports nothing but a refused SRP user, and then gives its endpoint up by itself.
    const auto single = m_single.current();
    const bool may_be_server = m_dtls_server && code == dtls_report_code::srp_failed;
    if (has_accept_handlers() && (may_be_server || !single.session)) {
        VEMO_LOG(debug, general) << "UDPNetwork::dtls_handshake_failed (server) error="
                                 << static_cast<int>(code) << " this=" << this;
        return;
    }

    VEMO_LOG(debug, general) << "UDPNetwork::dtls_handshake_failed (client)- turned dtls state to off this="
                             << this;
    m_single.drop_session();
    // Without a session, the one that failed has been dropped already and the handler may be a newer one.
    if (single.handler && single.session) single.handler->dtls_report_status(code, certificate);
}

void UDPNetwork::dtls_state_unknown_expired(const udp_endpoint& endpoint)
{
    remove_from_table(endpoint);
    VEMO_LOG(info, general) << "void UDPNetwork::dtls_state_unknown_expired - removed ep=" << endpoint
                            << " this=" << this;
}

}  // namespace vemo
