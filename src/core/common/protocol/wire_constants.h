#pragma once

// The values that a receiving server has to share with this library. docs/protocol.md lists them too;
// changing one breaks every server in the field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemo {

/// The first four bytes of every control message.
constexpr std::uint32_t control_magic = 0xbf4a111e;

/// Precedes the message in an encrypted control packet; it proves to the receiver that its key is right.
constexpr std::uint16_t control_check_field = 0x5A3C;

/// Nonces of control packets and of payloads are 40 bits long.
constexpr std::size_t nonce_size = 5;
constexpr std::uint64_t nonce_mask = 0xFF'FFFF'FFFF;

/// Added to the payload nonce for each packet. It is odd, so a nonce returns only after 2^40 packets.
constexpr std::uint64_t payload_nonce_step = 0x9E'3779'B97F;

/// The client name of a connect request that sets none.
constexpr std::string_view default_client_name = "unspecified";

/// The Diffie-Hellman primes by group index, in hexadecimal. Each is a safe prime p, in which the
/// generator spans the subgroup of order q = (p - 1) / 2.
constexpr std::array<const char*, 4> dh_group_primes = {
    // Group 0: the 2048-bit prime of RFC 3526.
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF",
    // Group 1: the 1024-bit prime of RFC 2409.
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
    // Group 2: 512 bits.
    "F6D4BDD7D7699B7B390B50C79D54D7BDA702346BA6A1F567A19D2ABF2BCFFB14"
    "C43ACEE7F9FEA72E8B8663B067D88817BDB3261E19331F528F236663307A8947",
    // Group 3: 256 bits.
    "FC28E1C3F3633FDA637C931DB522F6CD71680E108AB0F2FCFA1FC6CE4CD3858F",
};
constexpr unsigned dh_generator = 2;

/// The group of the key exchange that protects control messages.
constexpr int dh_group_key_exchange = 1;

/// The group of the agreement inside the connect request, whose secret becomes the payload key.
constexpr int dh_group_connect = 3;

}  // namespace vemo
