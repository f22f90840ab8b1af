/*
 * Wraps OpenSSL for the packet cipher, the running hash and the Diffie-Hellman answer. A cipher
 * takes its key once and a new IV for each packet; a hash is read through a copy, so it can go on
 * growing. `agree_key` checks the sender's key first and only then makes its own pair and the
 * shared secret.
 */
#include "support/rig/crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

namespace vemo::rig {

namespace {

using big_number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The default argument makes a new zero number at each call, and the result frees whatever it
// holds.
big_number own(BIGNUM* number = BN_new())
{
    return {number, BN_free};
}

big_number prime_of(dh_group group)
{
    if (group == dh_group::key_exchange) return own(BN_get_rfc2409_prime_1024(nullptr));
    BIGNUM* prime = nullptr;
    BN_hex2bn(&prime, "FC28E1C3F3633FDA637C931DB522F6CD71680E108AB0F2FCFA1FC6CE4CD3858F");
    return own(prime);
}

big_number power(const big_number& base, const big_number& exponent, const big_number& modulus)
{
    const std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> scratch(BN_CTX_new(), BN_CTX_free);
    big_number result = own();
    BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), scratch.get());
    return result;
}

// The result has no leading zero bytes, so its length varies with the value.
bytes big_endian(const big_number& number)
{
    bytes data(BN_num_bytes(number.get()));
    BN_bn2bin(number.get(), data.data());
    return data;
}

const EVP_CIPHER* cipher_for(cipher_family family, std::size_t key_size)
{
    if (family == cipher_family::chacha20) return key_size == 32 ? EVP_chacha20() : nullptr;
    switch (key_size) {
    case 16: return EVP_aes_128_ctr();
    case 24: return EVP_aes_192_ctr();
    case 32: return EVP_aes_256_ctr();
    default: return nullptr;
    }
}

}  // namespace

packet_cipher::packet_cipher(byte_view key, cipher_family family)
    : m_context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free)
{
    const EVP_CIPHER* cipher = cipher_for(family, key.size());
    if (!cipher) throw std::invalid_argument("the key does not fit the cipher");
    EVP_EncryptInit_ex(m_context.get(), cipher, nullptr, key.data(), nullptr);
    m_name =
        family == cipher_family::chacha20 ? "chacha20" : "aes-" + std::to_string(key.size() * 8) + "-ctr";
}

void packet_cipher::apply(std::uint64_t nonce, std::span<std::uint8_t> data)
{
    std::array<std::uint8_t, 16> iv{};
    // The nonce goes in lowest byte first and fills both halves alike: 0x0102 gives 02 01 and six
    // zeros, twice.
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(nonce >> (8 * (i % 8)));
    int written = 0;
    // Null cipher and key keep those set by the constructor. Setting the IV also restarts the
    // keystream, so packets can be handled in any order.
    EVP_EncryptInit_ex(m_context.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(m_context.get(), data.data(), &written, data.data(), static_cast<int>(data.size()));
}

sha256::sha256() : m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr);
}

sha256& sha256::operator=(const sha256& other)
{
    if (this != &other) EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get());
    return *this;
}

void sha256::add(byte_view data)
{
    EVP_DigestUpdate(m_context.get(), data.data(), data.size());
}

bytes sha256::value() const
{
    // Finalizing ends a context, so it is done to a copy and `add` stays usable on this one.
    const sha256 finished(*this);
    bytes digest(32);
    EVP_DigestFinal_ex(finished.m_context.get(), digest.data(), nullptr);
    return digest;
}

std::optional<key_agreement> agree_key(dh_group group, byte_view sender_key)
{
    const big_number prime = prime_of(group);
    const big_number order = own();
    // The prime p is odd, so the shift gives (p - 1) / 2, the order of the subgroup: 23 would give
    // 11.
    BN_rshift1(order.get(), prime.get());

    const big_number theirs = own(BN_bin2bn(sender_key.data(), static_cast<int>(sender_key.size()), nullptr));
    // A member of the subgroup raised to its order gives 1. The value 1 passes that test too but
    // would fix the secret at 1, so it is refused by itself; 0 fails the power test.
    if (BN_is_one(theirs.get()) || !BN_is_one(power(theirs, order, prime).get())) return std::nullopt;

    const big_number generator = own();
    const big_number exponent = own();
    BN_set_word(generator.get(), 2);
    BN_rand_range(exponent.get(), order.get());

    key_agreement result{.public_key = big_endian(power(generator, exponent, prime)),
                         .secret = big_endian(power(theirs, exponent, prime))};
    // A secret with leading zero bytes comes out shorter than the prime. One of 127 bytes under a
    // 128-byte prime gets its zero at the end, not in front.
    result.secret.resize(BN_num_bytes(prime.get()));
    return result;
}

bytes seeded_bytes(std::size_t size, std::uint32_t seed)
{
    bytes data(size);
    // The standard fixes the sequence of mt19937, so a seed gives the same bytes on every
    // platform.
    std::ranges::generate(data, [random = std::mt19937(seed)]() mutable { return random() & 0xff; });
    return data;
}

}  // namespace vemo::rig
