// The server side of DTLS 1.2, straight on OpenSSL. Used under the receiver's mutex.
#pragma once

#include "support/rig/wire.h"

#include <functional>
#include <memory>

struct ssl_st;
struct ssl_ctx_st;

namespace vemo::rig {

/// A certificate, optionally followed by its chain, and the private key, both as PEM text.
struct dtls_identity {
    std::string certificate;
    std::string key;

    static dtls_identity self_signed(const std::string& common_name = "127.0.0.1");
};

/// What the sessions of one server share. Throws std::invalid_argument for an unusable identity.
class dtls_context {
public:
    explicit dtls_context(const dtls_identity& identity);

    ssl_ctx_st* get() const { return m_context.get(); }

private:
    std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> m_context;
};

/// One client's session. It starts again when a new client says hello from the same endpoint.
class dtls_session {
public:
    using datagram_handler = std::function<void(byte_view)>;

    dtls_session(const dtls_context& context, datagram_handler transmit);
    dtls_session(const dtls_session&) = delete;
    dtls_session& operator=(const dtls_session&) = delete;

    /// Takes a datagram of records and hands the application data in it to `deliver`.
    void receive(byte_view datagram, const datagram_handler& deliver);
    /// Does nothing before the handshake has finished.
    void send(byte_view data);
    /// Repeats a handshake flight that got no answer.
    void tick();

private:
    void restart();
    bool is_new_hello(byte_view datagram);

    const dtls_context& m_context;
    datagram_handler m_transmit;
    std::unique_ptr<ssl_st, void (*)(ssl_st*)> m_ssl;
    bytes m_client_random;
};

}  // namespace vemo::rig
