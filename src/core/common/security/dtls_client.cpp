// OpenSSL 3 deprecates SRP without offering anything in its place.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/common/security/dtls_client.h"

#include "core/common/runtime/cpu_features.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/tls_verification.h"

#include <openssl/ssl.h>

#include <utility>

namespace vemo {
namespace {

/// How long a flight is resent byte for byte before it is written anew; see `renew_stale_flight`.
unsigned int flight_lifetime_us(SSL*, unsigned int)
{
    return 500'000;
}

}  // namespace

dtls_client::dtls_client(std::weak_ptr<dtls_owner> owner) : DTLSHandler(std::move(owner), role::client)
{
    VEMO_LOG(info, general) << "dtls_client::dtls_client this=" << this << " objects=" << m_live.count();
}

dtls_client::~dtls_client()
{
    VEMO_LOG(info, general) << "dtls_client::~dtls_client this=" << this << " objects=" << m_live.others();
}

bool dtls_client::init_client_CTX(const options& settings)
{
    const std::lock_guard lock(m_mutex);
    m_verify_certificate = settings.verify_certificate;
    m_expected_host = settings.expected_host;
    m_dtls_record_received = false;

    // The handshake itself never fails on the certificate. The check follows it, so that a refusal
    // can be reported together with the certificate's details.
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_NONE, nullptr);

    const bool srp = !settings.srp_user.empty();
    const bool ready =
        create_context({.chacha_first = !cpu_has_aes(), .srp = srp, .configured = settings.cipher_list}) &&
        attach_cert_store() && (!srp || setup_srp(settings)) && setup_dtls_connection();
    log_errors();
    return ready;
}

bool dtls_client::attach_cert_store()
{
    using result = tls_verification::store_result;
    switch (tls_verification::setup_ssl_ctx(m_context.get())) {
    case result::ok: return true;
    case result::no_context:
        VEMO_LOG(error, general) << "DTLSHandler::init_client_CTX - invalid ssl context";
        break;
    case result::no_store:
        VEMO_LOG(warning, general) << "DTLSHandler::init_client_CTX - failed to access local certificates";
        break;
    case result::no_certificates:
        VEMO_LOG(warning, general) << "DTLSHandler::init_client_CTX - ssl context verification setup";
        break;
    }
    return false;
}

bool dtls_client::setup_srp(const options& settings)
{
    SSL_CTX_set_info_callback(m_context.get(), dtls_client_info_callback);
    // OpenSSL copies both texts, although its parameters are not const. It reads the server's salt as a
    // number and so loses its leading zero bytes: a user whose salt starts with one is refused even with
    // the right password.
    return SSL_CTX_set_srp_username(m_context.get(), const_cast<char*>(settings.srp_user.c_str())) == 1 &&
           SSL_CTX_set_srp_password(m_context.get(), const_cast<char*>(settings.srp_password.c_str())) == 1;
}

bool dtls_client::setup_dtls_connection()
{
    if (!DTLSHandler::setup_dtls_connection(default_mtu)) return false;
    SSL_set_connect_state(m_ssl.get());
    SSL_set_app_data(m_ssl.get(), this);
    DTLS_set_timer_cb(m_ssl.get(), flight_lifetime_us);
    if (m_interface.expired()) {
        VEMO_LOG(warning, general) << "dtls_client::setup_dtls_connection - can't initiate resend time "
                                      "becuase m_interface is not available";
    }
    return true;
}

/// Runs inside the handshake step, under the mutex, so it only takes a note for `continue_handshake`.
void dtls_client::dtls_client_info_callback(const SSL* session, int where, int value)
{
    // Matches bad_record_mac and decrypt_error (a wrong password) and unknown_psk_identity (a wrong
    // user), but neither close_notify nor handshake_failure.
    constexpr int credential_alert_bits = 0x14;
    auto* client = static_cast<dtls_client*>(SSL_get_app_data(session));
    if (client && (where & SSL_CB_ALERT) && (value & credential_alert_bits))
        client->m_srp_alert_received = true;
}

bool dtls_client::initiate_dtls_handshake(const dtls_peer_context& peer)
{
    std::unique_lock lock(m_mutex);
    if (!m_ssl) return false;
    m_dtls_record_received = false;
    const int result = SSL_do_handshake(m_ssl.get());
    VEMO_LOG(debug, general) << "dtls_client::initiate_dtls_handshaker - handshake ret=" << result
                             << " error=" << SSL_get_error(m_ssl.get(), result) << " this=" << this;
    log_errors();
    flight hello = take_flight();
    lock.unlock();

    if (m_interface.expired()) {
        VEMO_LOG(warning, general) << "dtls_client::initiate_dtls_handshake - can't initiate dtls handshake "
                                      "becuase m_interface is not available this="
                                   << this;
    } else {
        send_flight(hello, peer);
        VEMO_LOG(debug, general) << "dtls_client::initiate_dtls_handshake - sent, resending timer, dtime="
                                 << now_ms() - peer.start_ms << " this=" << this;
        triger_resend_timer(std::move(hello), peer);
    }
    VEMO_LOG(info, general)
        << "dtls_client::initiate_dtls_handshake - successfully initiated the socket this=" << this;
    return true;
}

void dtls_client::handle_receive(buffer_handle packet, const dtls_peer_context& peer)
{
    if (!packet) return;
    const auto self = shared_from_this();  // The owner may drop the session while it is being called.
    std::unique_lock lock(m_mutex);

    if (!m_ssl || !is_dtls_packet(packet.bytes())) {
        const bool ends_attempt = m_ssl && !m_stopped && packet.size() > 0;
        lock.unlock();
        if (ends_attempt) report_plain_peer();
        if (const auto owner = m_interface.lock()) owner->dtls_deliver_packet(std::move(packet), peer);
        return;
    }

    m_dtls_record_received = true;
    // Data that comes before the server's last flight must not end the resends: that flight may be lost.
    if (!is_handshake_finished()) return continue_handshake(lock, packet, peer);

    if (is_dtls_application_packet(packet.bytes()) && !std::exchange(m_peer_complete, true)) {
        cancel_handshake_timer();
        VEMO_LOG(debug, general)
            << "dtls_client::handle_receive - timer was canceled due to client received dtls payload";
    }
    lock.unlock();
    decrypt(std::move(packet), peer);
}

void dtls_client::report_plain_peer()
{
    VEMO_LOG(debug, general)
        << "dtls_client::handle_receive - timer was canceled due to client received non dtls payload";
    report_failure(m_dtls_record_received ? dtls_report_code::plain_after_dtls
                                          : dtls_report_code::plain_before_dtls);
}

void dtls_client::continue_handshake(std::unique_lock<std::mutex>& lock, const buffer_handle& packet,
                                     const dtls_peer_context& peer)
{
    if (m_stopped) return;
    auto answer = HandShakeHandler(packet);
    const bool finished = is_handshake_finished();
    const bool srp_refused = std::exchange(m_srp_alert_received, false);
    if (finished) tls_verification::verify_certificate(m_expected_host, m_ssl.get(), &m_certificate_details);
    log_errors();
    lock.unlock();

    if (answer) {
        send_flight(*answer, peer);
        triger_resend_timer(std::move(*answer), peer);
    }
    if (srp_refused) return report_failure(dtls_report_code::srp_failed);
    if (!finished) return;
    if (accepts(m_certificate_details.status)) return announce_completion(peer);

    VEMO_LOG(debug, general) << "dtls_client::handle_receive - timer was canceled. "
                                "dtls handshake failed due to problem in certificate verifying";
    report_failure(dtls_report_code::not_verified);
}

bool dtls_client::accepts(certificate_status status) const
{
    if (!m_verify_certificate || status == certificate_status::verified) return true;
    if (status == certificate_status::host_mismatch && m_expected_host.empty()) {
        VEMO_LOG(info, general)
            << "dtls_client::handle_receive - TLS certificate hostname verification ignored.";
        return true;
    }
    VEMO_LOG(warning, general) << "dtls_client::handle_receive - TLS certificate verification failed. error: "
                               << tls_verification::status_text(status)
                               << "; expected hostname: " << m_expected_host;
    return false;
}

void dtls_client::announce_completion(const dtls_peer_context& peer)
{
    if (const auto owner = m_interface.lock()) {
        m_completion_announced = true;
        owner->dtls_handshake_complete(peer, m_certificate_details);
    } else {
        VEMO_LOG(debug, general) << "dtls_client::handle_receive - handshake completed but m_interface is "
                                    "not available. can't announce the UdpNeteork";
    }
    VEMO_LOG(debug, general) << "dtls_client::handle_receive - dtls handshake is completed";
}

void dtls_client::report_failure(dtls_report_code code)
{
    {
        const std::lock_guard lock(m_mutex);
        cancel_handshake_timer();
    }
    if (const auto owner = m_interface.lock()) owner->dtls_handshake_failed(code, m_certificate_details);
}

void dtls_client::triger_resend_timer(flight datagrams, const dtls_peer_context& peer)
{
    arm_handshake_timer(resend_interval, std::move(datagrams), peer);
    VEMO_LOG(debug, general) << "dtls_client::triger_resend_timer - timer was re-triggered dtime="
                             << now_ms() - peer.start_ms << " start=" << peer.start_ms << " this=" << this;
}

/// The timer runs on past the handshake, with an empty flight, until the server's first data.
void dtls_client::check_state_timeout(flight datagrams, dtls_peer_context peer, const error_code& error)
{
    const auto owner = m_interface.lock();
    if (error || !owner) return;

    const std::int64_t elapsed_ms = now_ms() - peer.start_ms;
    if (elapsed_ms > resend_window_ms) {
        VEMO_LOG(debug, general) << "dtls_client::check_state_timeout - timeout expired but handshake didn't "
                                    "complete - aborting timer delta_time="
                                 << elapsed_ms << " this=" << this;
        return owner->dtls_state_unknown_expired(peer.endpoint);
    }

    renew_stale_flight(datagrams);
    VEMO_LOG(debug, general) << "dtls_client::resend_handshake_packet - resending " << datagrams.size()
                             << " handshake packet(s) delta_time=" << elapsed_ms << " this=" << this;
    send_flight(datagrams, peer);
    triger_resend_timer(std::move(datagrams), peer);
}

/// The same bytes help only if the flight itself was lost. If the answer was, the server discards them
/// as a replay, and it repeats its last flight only for records with new sequence numbers. OpenSSL
/// writes those when its own timer, which runs on the system clock, has expired.
void dtls_client::renew_stale_flight(flight& datagrams)
{
    const std::lock_guard lock(m_mutex);
    if (is_handshake_finished()) return;
    DTLSv1_handle_timeout(m_ssl.get());
    log_errors();
    if (flight renewed = take_flight(); !renewed.empty()) datagrams = std::move(renewed);
}

}  // namespace vemo
