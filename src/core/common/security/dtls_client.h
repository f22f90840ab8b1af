#pragma once

#include "core/common/runtime/live_counter.h"
#include "core/common/security/dtls_handler.h"

#include <string>

namespace vemo {

/// The end of a DTLS session that this side opens. It resends each flight for three seconds, checks
/// the server's certificate once the handshake has finished, and reports the outcome to its owner.
/// A plain datagram from the server ends the attempt and is delivered as it is.
/// Ownership, threads and locks are those of `DTLSHandler`.
class dtls_client final : public DTLSHandler {
public:
    struct options {
        bool verify_certificate = false;  ///< Rejects a certificate that does not pass the check.
        std::string expected_host = {};   ///< Empty accepts a trusted certificate of any name.
        std::string srp_user = {};        ///< Not empty authenticates by SRP.
        std::string srp_password = {};
        std::string cipher_list = {};  ///< In OpenSSL's syntax; empty for the default suites.
    };

    explicit dtls_client(std::weak_ptr<dtls_owner> owner);
    ~dtls_client() override;

    bool init_client_CTX(const options& settings);

    /// Sends the first flight. Fails if the set-up did.
    bool initiate_dtls_handshake(const dtls_peer_context& peer);

    void handle_receive(buffer_handle packet, const dtls_peer_context& peer) override;

private:
    bool attach_cert_store();
    bool setup_srp(const options& settings);
    bool setup_dtls_connection();
    static void dtls_client_info_callback(const SSL* session, int where, int value);

    void report_plain_peer();
    void continue_handshake(std::unique_lock<std::mutex>& lock, const buffer_handle& packet,
                            const dtls_peer_context& peer);
    bool accepts(certificate_status status) const;
    void announce_completion(const dtls_peer_context& peer);
    void report_failure(dtls_report_code code);

    void triger_resend_timer(flight datagrams, const dtls_peer_context& peer) override;
    void check_state_timeout(flight datagrams, dtls_peer_context peer, const error_code& error) override;
    void renew_stale_flight(flight& datagrams);

    bool m_verify_certificate = false;
    std::string m_expected_host;
    bool m_dtls_record_received = false;
    bool m_srp_alert_received = false;
    certificate_details m_certificate_details;
    live_counter<dtls_client> m_live;
};

}  // namespace vemo
