#include "core/common/security/openssl_dh_key_pair.h"

#include "core/common/protocol/wire_constants.h"
#include "core/common/runtime/logger.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <utility>

// The arithmetic uses plain big numbers because OpenSSL's own key generation refuses all but the
// largest of the protocol's groups.

namespace vemo {

openssl_dh_key_pair::openssl_dh_key_pair(int group_index)
{
    VEMO_LOG(debug, general) << "openssl_dh_key_pair::openssl_dh_key_pair";
    if (group_index < 0 || std::cmp_greater_equal(group_index, dh_group_primes.size())) return;

    VEMO_LOG(debug, general) << "openssl_dh_key_pair::openssl_dh_key_pair generating keys...";
    if (!generate_keys(group_index)) {
        m_private_key.reset();
        const std::string reason = take_openssl_error();
        VEMO_LOG(error, general) << "openssl_dh_key_pair::openssl_dh_key_pair - ERROR=" << reason;
        return;
    }
    VEMO_LOG(debug, general) << "openssl_dh_key_pair::openssl_dh_key_pair done generating keys";
    VEMO_LOG(debug, general) << "openssl_dh_key_pair::openssl_dh_key_pair done";
}

openssl_dh_key_pair::~openssl_dh_key_pair()
{
    VEMO_LOG(debug, general) << "openssl_dh_key_pair::~openssl_dh_key_pair";
    m_private_key.reset();
    if (!m_shared_key.empty()) OPENSSL_cleanse(m_shared_key.data(), m_shared_key.size());
    VEMO_LOG(debug, general) << "openssl_dh_key_pair::~openssl_dh_key_pair done";
}

bool openssl_dh_key_pair::generate_keys(int group_index)
{
    BIGNUM* prime = nullptr;
    BN_hex2bn(&prime, dh_group_primes[static_cast<std::size_t>(group_index)]);
    m_prime.reset(prime);
    m_order.reset(BN_new());
    m_private_key.reset(BN_secure_new());
    const openssl_ptr<BIGNUM> generator(BN_new());
    if (!m_prime || !m_order || !m_private_key || !generator) return false;
    if (!BN_rshift1(m_order.get(), m_prime.get()) || !BN_set_word(generator.get(), dh_generator))
        return false;

    do {
        if (!BN_priv_rand_range(m_private_key.get(), m_order.get())) return false;
    } while (BN_is_zero(m_private_key.get()));
    BN_set_flags(m_private_key.get(), BN_FLG_CONSTTIME);

    const auto public_key = power(*generator, *m_private_key);
    if (!public_key) return false;
    m_public_key.resize(static_cast<std::size_t>(BN_num_bytes(public_key.get())));
    BN_bn2bin(public_key.get(), m_public_key.data());
    return true;
}

bool openssl_dh_key_pair::calculate_shared_key(byte_view peer_public_key)
{
    if (!m_private_key) return false;
    m_shared_key.assign(static_cast<std::size_t>(BN_num_bytes(m_prime.get())), 0);

    const openssl_ptr<BIGNUM> peer(
        BN_bin2bn(peer_public_key.data(), static_cast<int>(peer_public_key.size()), nullptr));
    if (!peer) return false;

    const bool valid = is_in_group(*peer);
    const auto secret = valid ? power(*peer, *m_private_key) : nullptr;
    if (!secret) {
        const std::string reason = valid ? take_openssl_error() : "invalid public key";
        VEMO_LOG(debug, general) << "openssl_dh_key_pair::calculate_shared_key - ERROR=" << reason;
        return false;
    }
    BN_bn2bin(secret.get(), m_shared_key.data());
    return true;
}

bool openssl_dh_key_pair::is_in_group(const BIGNUM& key) const
{
    if (BN_cmp(&key, BN_value_one()) <= 0 || BN_cmp(&key, m_prime.get()) >= 0) return false;
    // This also refuses p - 1, whose power with the odd order is p - 1 again.
    const auto remainder = power(key, *m_order);
    return remainder && BN_is_one(remainder.get());
}

openssl_ptr<BIGNUM> openssl_dh_key_pair::power(const BIGNUM& base, const BIGNUM& exponent) const
{
    const openssl_ptr<BN_CTX> scratch(BN_CTX_secure_new());
    openssl_ptr<BIGNUM> result(BN_secure_new());
    if (!scratch || !result ||
        !BN_mod_exp_mont_consttime(result.get(), &base, &exponent, m_prime.get(), scratch.get(), nullptr))
        return nullptr;
    return result;
}

}  // namespace vemo
