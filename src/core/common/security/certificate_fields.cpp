/*
 * Copies the subject, issuer, validity dates and host names out of an OpenSSL certificate into
 * plain strings. Both public readers borrow the certificate and keep no state between calls. Texts
 * pass through as views into the certificate's own memory and are copied before the reader
 * returns.
 */
#include "core/common/security/certificate_fields.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vemo {
namespace {

// The view is not zero-terminated, may contain zero bytes, and dies with the ASN.1 string it
// points into.
std::string_view asn1_text(const ASN1_STRING* text)
{
    if (!text || ASN1_STRING_length(text) <= 0) return {};
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
            static_cast<std::size_t>(ASN1_STRING_length(text))};
}

void read_entry(const X509_NAME* name, int entry, std::string& field)
{
    std::array<char, 1024> text{};
    // A missing entry gives -1, which leaves the field alone; a text over 1023 bytes is cut to fit
    // the buffer.
    if (X509_NAME_get_text_by_NID(name, entry, text.data(), static_cast<int>(text.size())) >= 0)
        field = text.data();
}

void collect_common_names(const X509* certificate, std::set<std::string>& names)
{
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // The search resumes after the given index, so -1 starts at the first entry and a negative
    // result ends the loop.
    for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0;) {
        const auto name = asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        // "bank.example\0.attacker.example" is an attack on readers that stop at the zero byte.
        if (name.find('\0') == std::string_view::npos) names.emplace(name);
    }
}

void collect_dns_names(const X509* certificate, std::set<std::string>& names)
{
    const std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> alternatives(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    // Without the extension the pointer is null and its count is -1, so the loop does not run.
    for (int index = 0; index < sk_GENERAL_NAME_num(alternatives.get()); ++index) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), index);
        if (name->type == GEN_DNS) names.emplace(asn1_text(name->d.dNSName));
    }
}

}  // namespace

bool read_certificate_fields(const X509* certificate, certificate_details& details)
{
    if (!certificate) return false;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    if (!subject || !issuer) return false;

    read_entry(subject, NID_commonName, details.name);
    read_entry(subject, NID_countryName, details.country);
    read_entry(subject, NID_organizationName, details.organization);
    read_entry(subject, NID_stateOrProvinceName, details.state);
    read_entry(subject, NID_localityName, details.locality);
    read_entry(issuer, NID_commonName, details.issuer);
    // Unlike the names, both dates are overwritten even when unreadable, then with an empty text.
    details.valid_from = certificate_time_text(asn1_text(X509_get0_notBefore(certificate)));
    details.valid_to = certificate_time_text(asn1_text(X509_get0_notAfter(certificate)));
    return true;
}

std::set<std::string> collect_host_names(const X509* certificate)
{
    std::set<std::string> names;
    collect_common_names(certificate, names);
    collect_dns_names(certificate, names);
    return names;
}

std::string certificate_time_text(std::string_view time)
{
    constexpr std::size_t generalized_time_size = 14;
    constexpr std::size_t date_size = 8;

    std::string date(time);
    // A UTCTime has a two-digit year and 13 characters: "310715120000Z" gains "20" and is then cut
    // to "20310715".
    if (time.size() < generalized_time_size) date.insert(0, time.substr(0, 2) <= "50" ? "20" : "19");
    // A text that is too short is padded with zero bytes, which the digit check then rejects.
    date.resize(date_size);
    if (!std::ranges::all_of(date, [](char c) { return c >= '0' && c <= '9'; })) return {};
    return date.substr(0, 4) + '-' + date.substr(4, 2) + '-' + date.substr(6, 2);
}

}  // namespace vemo
