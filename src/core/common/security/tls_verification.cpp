// The check of a peer's certificate and the record that describes it.

#include "core/common/security/tls_verification.h"

#include "core/common/runtime/immortal.h"
#include "core/common/runtime/logger.h"
#include "core/common/security/certificate_fields.h"
#include "core/common/security/host_pattern.h"

#include <openssl/ssl.h>

#include <array>

namespace vemo {
namespace {

std::string cipher_text(const SSL* session)
{
    const SSL_CIPHER* cipher = SSL_get_current_cipher(session);
    std::array<char, 256> description{};
    if (!cipher || !SSL_CIPHER_description(cipher, description.data(), static_cast<int>(description.size())))
        return {};

    constexpr const char* white_space = " \t\r\n";
    std::string text = description.data();
    // OpenSSL pads the description and ends it with a line break. If nothing but white space is
    // left, `npos + 1` wraps to 0 and the whole text is erased, which the next line tolerates.
    text.erase(text.find_last_not_of(white_space) + 1);
    return text.erase(0, text.find_first_not_of(white_space));
}

certificate_status chain_status(const SSL* session, const std::string& expected_host)
{
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so `verified` from this
    // function proves nothing until `inspect` has found one.
    const long result = SSL_get_verify_result(session);
    const auto failed = [&](certificate_status status, const char* reason) {
        VEMO_LOG(debug, general) << "tls_verification::verify_certificate - " << reason
                                 << ", expected host: " << expected_host << " error code: " << result;
        return status;
    };

    switch (result) {
    case X509_V_OK: return certificate_status::verified;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return failed(certificate_status::premature, "certificate not yet valid");
    case X509_V_ERR_CERT_HAS_EXPIRED: return failed(certificate_status::expired, "certificate expired");
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return failed(certificate_status::self_signed, "self signed certificate detected");
    case X509_V_ERR_INVALID_CA: return failed(certificate_status::invalid_ca, "invalid CA");
    default: return failed(certificate_status::verification_failed, "certificate verification failed");
    }
}

// The order decides what the record holds. The cipher is read first, so it is there even without a
// certificate. The chain result is held back until the fields are read, so an expired or
// self-signed certificate is still described. A missing or unreadable certificate therefore
// outranks a chain error, and the host name is compared only after the chain has passed.
certificate_status inspect(const std::string& expected_host, const SSL* session, certificate_details& details)
{
    const auto failed = [&](certificate_status status, const char* reason) {
        VEMO_LOG(debug, general) << "tls_verification::verify_certificate - " << reason
                                 << ", expected host: " << expected_host;
        return status;
    };

    if (!session) return failed(certificate_status::bad_connection, "no ssl connection");
    details.cipher = cipher_text(session);
    const certificate_status chain = chain_status(session, expected_host);

    // A borrowed pointer that the session owns, so it must not be freed here.
    const X509* certificate = SSL_get0_peer_certificate(session);
    if (!certificate)
        return failed(certificate_status::no_certificate, "server did not send any certificate");
    if (!read_certificate_fields(certificate, details))
        return failed(certificate_status::not_valid, "invalid certificate");
    if (chain != certificate_status::verified) return chain;

    for (const std::string& name : collect_host_names(certificate)) {
        if (!tls_verification::match_host(expected_host, name)) continue;
        // The record shows the name that matched, which may be a pattern and not the host that was
        // asked for.
        details.name = name;
        return certificate_status::verified;
    }
    return certificate_status::host_mismatch;
}

}  // namespace

certificate_status tls_verification::verify_certificate(const std::string& expected_host, const SSL* session,
                                                        certificate_details* details)
{
    // Takes the writes when the caller wants no record, so that `inspect` needs no null checks.
    certificate_details unwanted;
    certificate_details& record = details ? *details : unwanted;
    // The status has to be stored before the text is made, because the text starts with it and
    // leaves out the certificate lines for some values.
    record.status = inspect(expected_host, session, record);
    certificate_details_text(record);
    return record.status;
}

// Nothing is checked against the trusted roots or a host name here: `verified` says only that the
// fields of the local certificate could be read. If they could not, the status stays as the caller
// set it, and the text is made from that. A null session or record leaves everything untouched.
void tls_verification::fill_certificate_details_on_server_side(const SSL* session,
                                                               certificate_details* details)
{
    if (!session || !details) return;
    details->cipher = cipher_text(session);
    if (read_certificate_fields(SSL_get_certificate(session), *details)) {
        details->status = certificate_status::verified;
    } else {
        VEMO_LOG(error, general) << "tls_verification::fill_certificate_details_on_server_side - "
                                    "failed to read local server certificate.";
    }
    certificate_details_text(*details);
}

const char* tls_verification::status_text(certificate_status status)
{
    // There is no default case, so a compiler can warn about an enumerator without a text. A value
    // outside the enumeration gets the text after the switch.
    switch (status) {
    case certificate_status::verified: return "verified";
    case certificate_status::bad_connection: return "bad ssl connection";
    case certificate_status::not_valid: return "certificate is not valid";
    case certificate_status::self_signed: return "self signed certificate";
    case certificate_status::no_certificate: return "no certificate received";
    case certificate_status::expired: return "certificate expired";
    case certificate_status::premature: return "premature certificate";
    case certificate_status::invalid_ca: return "invalid CA in certificate";
    case certificate_status::verification_failed: return "certificate verification failed";
    case certificate_status::host_mismatch: return "certificate does not match hostname";
    }
    return "Unknown";
}

void tls_verification::certificate_details_text(certificate_details& details)
{
    details.details = std::string("Status: ") + status_text(details.status);
    // These two outcomes have no certificate to describe, so the summary is the status line alone,
    // even if the cipher is known.
    if (details.status == certificate_status::bad_connection ||
        details.status == certificate_status::no_certificate)
        return;
    details.details += "\nName: " + details.name + "\nIssuer: " + details.issuer +
                       "\nValid from: " + details.valid_from + " to: " + details.valid_to +
                       "\nCipher: " + details.cipher;
}

const certificate_details& tls_verification::default_certificate_details()
{
    // Built on the first call, once even if threads race for it, and shared by all callers.
    static const immortal<certificate_details> details;
    return *details;
}

// The refusals come before the comparison, so `localhost` does not match even itself, and
// `example.*` is refused whatever the host. Equal names then pass without a pattern being parsed.
// For the rest, `*.example.com` accepts `a.example.com` and also `a.b.example.com`, while a name
// that does not parse matches nothing.
bool tls_verification::match_host(std::string_view expected_host, std::string_view certificate_name)
{
    const std::size_t last_dot = certificate_name.rfind('.');
    if (last_dot == std::string_view::npos || certificate_name.find('*', last_dot) != std::string_view::npos)
        return false;
    if (expected_host == certificate_name) return true;

    host_pattern pattern;
    return pattern.parse(certificate_name) && pattern.match(expected_host) == host_pattern::result::match;
}

}  // namespace vemo
