/*
 * Chains hash, key, IV and cipher with &&, so a step that fails ends the work and `data` is
 * decrypted only after the key and IV were accepted.
 */
#include "core/common/channel/session_key.h"

#include "core/common/security/openssl_aes_encryption.h"
#include "core/common/security/openssl_sha_hash.h"

#include <array>

namespace vemo {

bool derive_key_and_crypt(byte_list& data, byte_view iv, byte_view secret)
{
    std::array<std::uint8_t, 32> key{};
    openssl_aes_encryption cipher(aes_cipher_choice::aes256);
    return openssl_sha_hash(sha_hash_type::sha256).update(secret).final(key) && cipher.set_key(key) &&
           cipher.set_iv(iv) && cipher.decrypt(data);
}

}  // namespace vemo
