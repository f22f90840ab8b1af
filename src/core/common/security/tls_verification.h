#pragma once

#include "core/common/protocol/certificate_details.h"

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace vemo {

/// The process-wide store of trusted roots, and the check of a peer's certificate against it.
/// Every function may be called from any thread.
class tls_verification {
public:
    enum class store_result { ok = 0, no_context = 1, no_store = 2, no_certificates = 3 };

    tls_verification() = delete;

    /// Builds the store from the built-in roots. Later calls return the first call's result.
    static store_result init_cert_store();

    /// Makes `context` trust the store, which is built first if nobody has done so.
    static store_result setup_ssl_ctx(SSL_CTX* context);

    /// Judges the certificate of a finished handshake: the chain first, then the host name.
    /// `details`, if given, describes the outcome on every path.
    static certificate_status verify_certificate(const std::string& expected_host, const SSL* session,
                                                 certificate_details* details = nullptr);

    /// Describes the server's own certificate and the cipher in use.
    static void fill_certificate_details_on_server_side(const SSL* session, certificate_details* details);

    static const char* status_text(certificate_status status);

    /// Sums the record up in its `details` text.
    static void certificate_details_text(certificate_details& details);

    /// The record of a connection that has no certificate.
    static const certificate_details& default_certificate_details();

    /// Compares bytes, so case matters. A `*` in the name stands for any run of characters, dots
    /// included. A name without a dot, or with a `*` in its last label, matches nothing.
    static bool match_host(std::string_view expected_host, std::string_view certificate_name);

private:
    static void cleanup_cert_store();
};

}  // namespace vemo
