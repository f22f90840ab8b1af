#include "support/certificates.h"

#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace vemo::test {
namespace {

template <class T>
using owned = std::unique_ptr<T, void (*)(T*)>;

template <class T>
owned<T> own(T* object, void (*free)(T*))
{
    if (!object) throw std::runtime_error("cannot make a test certificate");
    return {object, free};
}

owned<BIO> reader_of(const std::string& pem)
{
    return own(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_vfree);
}

owned<X509> certificate_of(const identity& owner)
{
    return own(PEM_read_bio_X509(reader_of(owner.certificate).get(), nullptr, nullptr, nullptr), X509_free);
}

owned<EVP_PKEY> key_of(const identity& owner)
{
    return own(PEM_read_bio_PrivateKey(reader_of(owner.key).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

template <class Write>
std::string pem_text(Write write)
{
    const auto bio = own(BIO_new(BIO_s_mem()), BIO_vfree);
    write(bio.get());
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &text);
    return {text, static_cast<std::size_t>(size)};
}

void add_name_entry(X509* certificate, const char* field, const std::string& text)
{
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), field, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()), -1, 0);
}

void add_dns_names(X509* certificate, const std::vector<std::string>& names)
{
    const auto list = own(GENERAL_NAMES_new(), GENERAL_NAMES_free);
    for (const std::string& name : names) {
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
        GENERAL_NAME* entry = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        sk_GENERAL_NAME_push(list.get(), entry);
    }
    X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT);
}

owned<X509> unsigned_certificate(const certificate_options& options, EVP_PKEY* key)
{
    static std::atomic<long> serial{0};
    auto certificate = own(X509_new(), X509_free);
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
    X509_time_adj_ex(X509_getm_notBefore(certificate.get()), options.valid_from_days, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), options.valid_to_days, 0, nullptr);
    X509_set_pubkey(certificate.get(), key);

    add_name_entry(certificate.get(), "C", "NO");
    add_name_entry(certificate.get(), "ST", "Test State");
    add_name_entry(certificate.get(), "L", "Test Town");
    add_name_entry(certificate.get(), "O", "Test Organization");
    add_name_entry(certificate.get(), "CN", options.common_name);
    if (!options.dns_names.empty()) add_dns_names(certificate.get(), options.dns_names);

    BASIC_CONSTRAINTS constraints{.ca = options.authority ? 0xff : 0, .pathlen = nullptr};
    X509_add1_ext_i2d(certificate.get(), NID_basic_constraints, &constraints, 1, X509V3_ADD_DEFAULT);
    return certificate;
}

identity make_identity(const certificate_options& options, const identity* issuer)
{
    const auto key = own(options.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
    const auto certificate = unsigned_certificate(options, key.get());

    std::string chain;
    if (issuer) {
        const auto signer = certificate_of(*issuer);
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer.get()));
        X509_sign(certificate.get(), key_of(*issuer).get(), EVP_sha256());
        if (X509_self_signed(signer.get(), 0) != 1) chain = issuer->certificate;
    } else {
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
        X509_sign(certificate.get(), key.get(), EVP_sha256());
    }

    std::string pass_phrase = options.pass_phrase;
    const EVP_CIPHER* cipher = pass_phrase.empty() ? nullptr : EVP_aes_128_cbc();
    return {pem_text([&](BIO* out) { PEM_write_bio_X509(out, certificate.get()); }) + chain,
            pem_text([&](BIO* out) {
                PEM_write_bio_PrivateKey(out, key.get(), cipher, nullptr, 0, nullptr, pass_phrase.data());
            })};
}

std::atomic<X509*> trusted_root{nullptr};

}  // namespace

identity self_signed_identity(const certificate_options& options)
{
    return make_identity(options, nullptr);
}

identity issued_identity(const identity& issuer, const certificate_options& options)
{
    return make_identity(options, &issuer);
}

identity trusted_identity(const certificate_options& options)
{
    static const identity authority = [] {
        identity root = self_signed_identity({.common_name = "Test Authority", .authority = true});
        trusted_root = certificate_of(root).release();
        return root;
    }();
    return issued_identity(authority, options);
}

}  // namespace vemo::test

// The library gives its store of roots to OpenSSL through this function. A definition in the test program
// comes before OpenSSL's own, also for shared libraries, so the test authority can be added on the way and
// the library needs no back door.
extern "C" [[gnu::visibility("default")]] void SSL_CTX_set_cert_store(SSL_CTX* context, X509_STORE* store)
{
    static const auto original =
        reinterpret_cast<decltype(&SSL_CTX_set_cert_store)>(dlsym(RTLD_NEXT, "SSL_CTX_set_cert_store"));
    if (X509* root = vemo::test::trusted_root; root && store) X509_STORE_add_cert(store, root);
    original(context, store);
}
