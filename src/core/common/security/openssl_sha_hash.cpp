#include "core/common/security/openssl_sha_hash.h"

#include <openssl/evp.h>

namespace vemo {
namespace {

const EVP_MD* algorithm_of(sha_hash_type type)
{
    switch (type) {
    case sha_hash_type::sha1: return EVP_sha1();
    case sha_hash_type::sha224: return EVP_sha224();
    case sha_hash_type::sha256: return EVP_sha256();
    case sha_hash_type::sha384: return EVP_sha384();
    case sha_hash_type::sha512: return EVP_sha512();
    }
    return nullptr;
}

}  // namespace

openssl_sha_hash::openssl_sha_hash(sha_hash_type type)
{
    const EVP_MD* algorithm = algorithm_of(type);
    if (!algorithm) return;
    m_engine.reset(EVP_MD_CTX_new());
    if (m_engine && EVP_DigestInit_ex(m_engine.get(), algorithm, nullptr) != 1) m_engine.reset();
}

openssl_sha_hash& openssl_sha_hash::update(byte_view data)
{
    if (m_engine && EVP_DigestUpdate(m_engine.get(), data.data(), data.size()) != 1) m_engine.reset();
    return *this;
}

bool openssl_sha_hash::final(byte_span output)
{
    if (!m_engine || output.size() < digest_size()) return false;
    return EVP_DigestFinal_ex(m_engine.get(), output.data(), nullptr) == 1;
}

std::size_t openssl_sha_hash::digest_size() const
{
    return m_engine ? static_cast<std::size_t>(EVP_MD_CTX_get_size(m_engine.get())) : 0;
}

}  // namespace vemo
