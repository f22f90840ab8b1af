// The receiver's side of the protocol's cryptography, straight on OpenSSL. No class here locks.
#pragma once

#include "support/rig/wire.h"

#include <memory>
#include <optional>
#include <string>

struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace vemo::rig {

enum class cipher_family { aes_ctr, chacha20 };

/// A stream cipher whose IV is made from a packet's 40-bit nonce. The key's length selects the AES variant.
class packet_cipher {
public:
    explicit packet_cipher(byte_view key, cipher_family family = cipher_family::aes_ctr);

    /// Encrypts or decrypts in place.
    void apply(std::uint64_t nonce, std::span<std::uint8_t> data);
    /// Such as "aes-128-ctr" or "chacha20".
    const std::string& name() const { return m_name; }

private:
    std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st*)> m_context;
    std::string m_name;
};

/// A running SHA-256 that can be copied and read at any point.
class sha256 {
public:
    sha256();
    explicit sha256(byte_view data) : sha256() { add(data); }
    sha256(const sha256& other) : sha256() { *this = other; }
    sha256& operator=(const sha256& other);

    void add(byte_view data);
    bytes value() const;
    std::string hex() const { return to_hex(value()); }

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> m_context;
};

enum class dh_group { key_exchange, connect };

struct key_agreement {
    bytes public_key;
    bytes secret;  ///< As long as the prime: the big-endian value first, then zeros.
};

/// Answers a sender's public key. Gives nothing when that key is not a member of the group.
std::optional<key_agreement> agree_key(dh_group group, byte_view sender_key);

/// Bytes that depend on the seed alone, for keys and test data.
bytes seeded_bytes(std::size_t size, std::uint32_t seed);

}  // namespace vemo::rig
