#pragma once

#include <cstdint>
#include <string>

namespace vemo {

enum class certificate_status : std::int32_t {
    verified = 0,
    bad_connection = 1,  ///< There was no connection to inspect.
    not_valid = 2,       ///< Its fields cannot be read, or none has been seen yet.
    self_signed = 3,
    no_certificate = 4,
    expired = 5,
    premature = 6,
    invalid_ca = 7,
    verification_failed = 8,  ///< Any other fault of the chain.
    host_mismatch = 9,
};

/// What is known of a DTLS peer's certificate. A plain value; as constructed it is the record of a flow that
/// has shown no certificate.
struct certificate_details {
    certificate_status status = certificate_status::not_valid;
    std::string name{};  ///< The subject's common name; after the host check, the name that matched.
    std::string locality{};
    std::string organization{};
    std::string country{};
    std::string state{};
    std::string issuer{};      ///< The issuer's common name.
    std::string cipher{};      ///< Describes the cipher in use.
    std::string valid_from{};  ///< Year-month-day.
    std::string valid_to{};    ///< Year-month-day.
    std::string details{};     ///< A summary of the whole record.

    bool operator==(const certificate_details&) const = default;
};

}  // namespace vemo
