#pragma once

namespace vemo {

/// The outcome of a DTLS negotiation, as the endpoint's receive handler learns it.
enum class dtls_report_code {
    verified = 0,           ///< The handshake completed and the certificate is good.
    plain_after_dtls = 1,   ///< The peer sent DTLS records and then a plain datagram.
    not_verified = 2,       ///< The handshake completed, but the certificate did not pass the check.
    plain_before_dtls = 3,  ///< The peer answered in the clear.
    srp_failed = 4,         ///< The SRP user name or password was refused.
};

/// True when the handshake ran to its end, whatever became of the certificate check.
constexpr bool dtls_negotiation_succeeded(dtls_report_code code)
{
    return code == dtls_report_code::verified || code == dtls_report_code::not_verified;
}

}  // namespace vemo
