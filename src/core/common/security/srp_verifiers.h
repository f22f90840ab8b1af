#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

struct SRP_VBASE_st;

namespace vemo {

/// The users that a DTLS server admits by SRP. It keeps a salted verifier for each, not the password.
/// Owned by the server, whose mutex every call needs.
class srp_verifiers {
public:
    enum class add_result { added, no_verifier, not_stored };

    srp_verifiers();

    /// False if OpenSSL could not make the table.
    explicit operator bool() const { return m_users != nullptr; }

    add_result add(const std::string& user, const std::string& password);

    /// Gives a session the verifier of the user that its client named. Returns SSL_ERROR_NONE, a
    /// negative number after an error, or SSL3_AL_FATAL for an unknown user, as OpenSSL's callback must.
    int authenticate(SSL* session) const;

private:
    std::unique_ptr<SRP_VBASE_st, void (*)(SRP_VBASE_st*)> m_users;
};

}  // namespace vemo
