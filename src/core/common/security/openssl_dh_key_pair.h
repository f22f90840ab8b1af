#pragma once

#include "core/common/runtime/bytes.h"
#include "core/common/security/openssl_handles.h"

#include <cstdint>
#include <vector>

namespace vemo {

/// One side of a Diffie-Hellman agreement on one of the protocol's four groups.
/// Owned by the sink that runs the exchange. It has no lock, so calls must not overlap.
class openssl_dh_key_pair {
public:
    /// Generates the keys for group 0 to 3. With any other index, or when the generation fails,
    /// the public key is empty and no agreement succeeds.
    explicit openssl_dh_key_pair(int group_index);
    ~openssl_dh_key_pair();

    /// Agrees the secret with a peer's big-endian public key. Fails for a key outside the group.
    [[nodiscard]] bool calculate_shared_key(byte_view peer_public_key);

    /// Big-endian without leading zeros, so it may be shorter than the group's prime.
    const std::vector<std::uint8_t>& public_key() const { return m_public_key; }

    /// As long as the group's prime. Peers expect a shorter secret at the start, with the zeros
    /// behind it. All zeros after a failed agreement.
    const std::vector<std::uint8_t>& shared_key() const { return m_shared_key; }

private:
    bool generate_keys(int group_index);
    bool is_in_group(const BIGNUM& key) const;
    openssl_ptr<BIGNUM> power(const BIGNUM& base, const BIGNUM& exponent) const;

    openssl_ptr<BIGNUM> m_prime;
    openssl_ptr<BIGNUM> m_order;
    openssl_ptr<BIGNUM> m_private_key;
    std::vector<std::uint8_t> m_public_key;
    std::vector<std::uint8_t> m_shared_key;
};

}  // namespace vemo
