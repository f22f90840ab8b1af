#pragma once

#include "core/common/runtime/bytes.h"
#include "core/common/security/openssl_handles.h"

#include <cstddef>
#include <cstdint>

namespace vemo {

enum class sha_hash_type { sha1 = 0, sha224 = 1, sha256 = 2, sha384 = 3, sha512 = 4 };

/// Computes one SHA-1 or SHA-2 digest: `openssl_sha_hash(type).update(data).final(digest)`.
/// Usually a local. It has no lock, so calls on one object must not overlap.
class openssl_sha_hash {
public:
    /// With an unknown type the object accepts updates and `final` fails.
    explicit openssl_sha_hash(sha_hash_type type);

    /// A failure is remembered and reported by `final`.
    openssl_sha_hash& update(byte_view data);

    /// Writes the digest to the start of `output`. Writes nothing and fails if it does not fit.
    [[nodiscard]] bool final(byte_span output);

    /// In bytes; 0 for an unknown type and after a failure.
    std::size_t digest_size() const;

private:
    openssl_ptr<EVP_MD_CTX> m_engine;
};

}  // namespace vemo
