#pragma once

#include "core/common/protocol/key_exchange.h"

#include <memory>
#include <optional>
#include <string>

namespace vemo {

class openssl_dh_key_pair;

/// The sender's side of the two key agreements of a push session: the key exchange, which yields the key of
/// the control messages, and the agreement inside the connect exchange, which yields the key of the payload.
///
/// A member of the push session; every call is made under the sink mutex.
class session_keys {
public:
    session_keys();
    ~session_keys();

    /// Makes a new pair and returns its public key.
    const byte_list& begin_key_exchange();
    /// Returns the control key, which is empty when the exchange failed. `id` names the sink in the log.
    byte_list finish_key_exchange(const key_exchange_reply& reply, const std::string& id);
    void abandon_key_exchange();

    /// The same key until the agreement ends, so that a repeated request stays the same.
    const byte_list& connect_public_key();
    bool awaits_payload_key() const { return m_connect_pair != nullptr; }
    /// No result when the server's key is not valid.
    std::optional<byte_list> agree_payload_key(byte_view server_public_key);

    /// Forgets both agreements.
    void clear();

private:
    std::unique_ptr<openssl_dh_key_pair> m_key_exchange_pair;
    std::unique_ptr<openssl_dh_key_pair> m_connect_pair;
};

}  // namespace vemo
