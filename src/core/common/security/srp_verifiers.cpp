// OpenSSL 3 deprecates SRP without offering anything in its place.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/common/security/srp_verifiers.h"

#include <openssl/srp.h>
#include <openssl/ssl.h>

namespace vemo {
namespace {

using user_record = std::unique_ptr<SRP_user_pwd, decltype(&SRP_user_pwd_free)>;

}  // namespace

// Without a seed key OpenSSL makes up no record for an unknown name, so the lookup in
// `authenticate` gives null for one.
srp_verifiers::srp_verifiers() : m_users(SRP_VBASE_new(nullptr), SRP_VBASE_free) {}

srp_verifiers::add_result srp_verifiers::add(const std::string& user, const std::string& password)
{
    user_record record(SRP_user_pwd_new(), SRP_user_pwd_free);
    if (!record) return add_result::not_stored;

    const SRP_gN* group = SRP_get_default_gN(nullptr);  // The 8192-bit group of RFC 5054.
    BIGNUM* salt = nullptr;
    BIGNUM* verifier = nullptr;
    if (!SRP_create_verifier_BN(user.c_str(), password.c_str(), &salt, &verifier, group->N, group->g))
        return add_result::no_verifier;

    // The record takes over the salt and the verifier, so the failure paths below free them with
    // it. The group is OpenSSL's own constant and is only pointed to.
    SRP_user_pwd_set0_sv(record.get(), salt, verifier);
    SRP_user_pwd_set_gN(record.get(), group->g, group->N);
    if (!SRP_user_pwd_set1_ids(record.get(), user.c_str(), nullptr) ||
        !SRP_VBASE_add0_user(m_users.get(), record.get()))
        return add_result::not_stored;

    static_cast<void>(record.release());  // The table owns it now.
    return add_result::added;
}

int srp_verifiers::authenticate(SSL* session) const
{
    char* user = SSL_get_srp_username(session);
    // The lookup returns a copy that the caller must free. It can go at the end of this call
    // because the session copies the parameters it is given.
    const user_record record(user ? SRP_VBASE_get1_by_user(m_users.get(), user) : nullptr, SRP_user_pwd_free);
    if (!record) return SSL3_AL_FATAL;

    const int result =
        SSL_set_srp_server_param(session, record->N, record->g, record->s, record->v, record->info);
    // OpenSSL reports success as 1 here, but the callback has to return SSL_ERROR_NONE, which is
    // 0.
    return result < 0 ? result : SSL_ERROR_NONE;
}

}  // namespace vemo
