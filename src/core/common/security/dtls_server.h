#pragma once

#include "core/common/runtime/live_counter.h"
#include "core/common/security/dtls_handler.h"

#include <map>
#include <string>

namespace vemo {

class srp_verifiers;

/// The end of a DTLS session that a peer opens towards this side, authenticated by a certificate,
/// by SRP or by both. It gives its endpoint up three seconds after `trigger_death_timer`, whatever
/// the traffic. Ownership, threads and locks are those of `DTLSHandler`.
///
/// A server that was set up and is destroyed without `stop` gives its endpoint up from the
/// destructor, so an owner that releases it under one of its own locks stops it first.
class dtls_server final : public DTLSHandler {
public:
    struct options {
        std::string private_key_file = {};  ///< PEM. Without both files there is no certificate.
        std::string certificate_chain_file = {};
        std::string pass_phrase = {};  ///< Of the private key.
        std::string cipher_list = {};  ///< In OpenSSL's syntax; empty for the default suites.
        std::map<std::string, std::string> srp_users = {};  ///< User name to password.
    };

    explicit dtls_server(std::weak_ptr<dtls_owner> owner);
    ~dtls_server() override;

    bool init_server_CTX(const options& settings, const dtls_peer_context& peer);

    /// Starts the three seconds that the session may live.
    void trigger_death_timer();

    void handle_receive(buffer_handle packet, const dtls_peer_context& peer) override;
    void stop() override;

private:
    bool load_certificate(const options& settings);
    bool load_srp_users(const options& settings);
    bool setup_dtls_connection();
    bool setup_failed(const std::string& text) const;
    static int srpServerCallback(SSL* session, int* alert, void* server);

    void continue_handshake(std::unique_lock<std::mutex>& lock, const buffer_handle& packet,
                            const dtls_peer_context& peer);
    void announce_completion(const dtls_peer_context& peer, const certificate_details& certificate);
    void count_other(const char* what, std::size_t size, const dtls_peer_context& peer);
    void log_datagram(const char* what, std::size_t size, const dtls_peer_context& peer) const;
    std::string log_fields(const dtls_peer_context& peer) const;

    void triger_resend_timer(flight datagrams, const dtls_peer_context& peer) override;
    void check_state_timeout(flight datagrams, dtls_peer_context peer, const error_code& error) override;
    void on_death_timer(const error_code& error);
    void give_up_endpoint();

    std::unique_ptr<srp_verifiers> m_srp_verifiers;
    bool m_srp_user_refused = false;
    timer m_death_timer;
    udp_endpoint m_endpoint;
    std::uint64_t m_decrypted_count = 0;
    std::uint64_t m_other_count = 0;
    live_counter<dtls_server> m_live;
};

}  // namespace vemo
