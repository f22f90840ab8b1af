#pragma once

// Reads the texts of an X.509 certificate. The certificate is a peer's, so nothing in it is trusted.

#include "core/common/protocol/certificate_details.h"

#include <openssl/types.h>

#include <set>
#include <string>
#include <string_view>

namespace vemo {

/// Fills the names and dates of `details`; an entry that the certificate lacks is left as it was.
/// Fails without a certificate, a subject or an issuer.
bool read_certificate_fields(const X509* certificate, certificate_details& details);

/// The names that a host can match: the subject's common names and the DNS alternative names.
std::set<std::string> collect_host_names(const X509* certificate);

/// "2031-07-15" for the characters of a UTCTime or GeneralizedTime; empty if they hold no date.
std::string certificate_time_text(std::string_view time);

}  // namespace vemo
