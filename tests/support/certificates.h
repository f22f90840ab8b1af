#pragma once

#include <string>
#include <vector>

namespace vemo::test {

/// A certificate, followed by those of its issuers short of the root, and its private key, as PEM text.
struct identity {
    std::string certificate;
    std::string key;
};

struct certificate_options {
    std::string common_name = "127.0.0.1";
    std::vector<std::string> dns_names;
    int valid_from_days = -1;  ///< Counted from now.
    int valid_to_days = 30;
    bool authority = false;   ///< May sign other certificates.
    bool rsa = false;         ///< RSA-2048, which SRP needs, instead of the much quicker P-256.
    std::string pass_phrase;  ///< Encrypts the key.
};

identity self_signed_identity(const certificate_options& options = {});
identity issued_identity(const identity& issuer, const certificate_options& options = {});

/// Issued by an authority that the library trusts from now on, in this process only. That holds for
/// the layers linked into the test and for an unmodified libvemo.so that it has loaded.
identity trusted_identity(const certificate_options& options = {});

}  // namespace vemo::test
