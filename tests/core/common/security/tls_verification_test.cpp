// Whole certificates are judged in real handshakes, in dtls_client_test.cpp.

#include "core/common/security/builtin_roots.h"
#include "core/common/security/certificate_fields.h"
#include "core/common/security/openssl_handles.h"
#include "core/common/security/tls_verification.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <thread>

namespace vemo::test {
namespace {

TEST(tls_verification, matches_hosts_against_certificate_names)
{
    // A star may stand for nothing or for several labels: *.b.c takes .b.c as well as x.a.b.c.
    // What follows the star is still strict, so a.b.c.b.c is refused although its tail fits.
    // Letter case counts, and a name without dots matches nothing, not even itself.
    struct {
        const char* name;
        std::vector<const char*> matching;
        std::vector<const char*> others;
    } const cases[] = {
        {"x.y.z", {"x.y.z"}, {"X.Y.Z", "x.y.zz", "wx.y.z", ""}},
        {"*.b.c", {"a.b.c", "x.a.b.c", ".b.c"}, {"b.c", "a.b.c.d", "a.b.c.b.c"}},
        {"a.*.c", {"a.x.c", "a.x.y.c", "a..c"}, {"a.c", "ba.x.c"}},
        {"*b.c", {"b.c", "xb.c"}, {"b.cx"}},
        {"a*b*.c", {"ab.c", "axbx.c"}, {"ax.c"}},
        {"a.b.*", {}, {"a.b.c", "a.b.*"}},
        {"**.b.c", {}, {"a.b.c"}},
        {"localhost", {}, {"localhost"}},
    };
    for (const auto& [name, matching, others] : cases) {
        for (const char* host : matching) EXPECT_TRUE(tls_verification::match_host(host, name)) << host;
        for (const char* host : others) EXPECT_FALSE(tls_verification::match_host(host, name)) << host;
    }
}

TEST(tls_verification, formats_certificate_times_and_survives_malformed_ones)
{
    // The longer form carries a four-digit year, so 21000405000000Z becomes 2100-04-05. Text that
    // is cut short, empty or starts with a letter must give an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"070101000000Z", "2007-01-01"},
        {"501231235959Z", "2050-12-31"},
        {"510203000000Z", "1951-02-03"},
        {"21000405000000Z", "2100-04-05"},
        {"07010", ""},
        {"", ""},
        {"x70101000000Z", ""},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(certificate_time_text(time), text) << time;
}

TEST(tls_verification, describes_a_connection_without_a_certificate_in_one_line)
{
    certificate_details details;
    EXPECT_EQ(tls_verification::verify_certificate("a.b", nullptr, &details),
              certificate_status::bad_connection);
    EXPECT_EQ(details.details, "Status: bad ssl connection");

    // OpenSSL calls the chain of such a session good.
    const openssl_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
    // This session has never shaken hands, so it holds no peer certificate.
    const openssl_ptr<SSL> session(SSL_new(context.get()));
    EXPECT_EQ(tls_verification::verify_certificate("a.b", session.get(), &details),
              certificate_status::no_certificate);
    // The same details object served the call before, so its text has to be replaced and not
    // extended.
    EXPECT_EQ(details.details, "Status: no certificate received");
}

TEST(tls_verification, builds_one_store_of_all_roots_on_first_use)
{
    std::array<X509_STORE*, 4> stores{};
    {
        // The inner scope joins the threads, so all four pointers are written before they are
        // compared.
        std::vector<std::jthread> threads;
        // Each thread writes its own array element, which is why no lock is needed here.
        for (X509_STORE*& store : stores) {
            threads.emplace_back([&store] {
                const openssl_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
                EXPECT_EQ(tls_verification::setup_ssl_ctx(context.get()), tls_verification::store_result::ok);
                store = SSL_CTX_get_cert_store(context.get());
            });
        }
    }
    // Equal pointers show that racing first calls ended up sharing one store.
    for (X509_STORE* store : stores) EXPECT_EQ(store, stores[0]);

    // The contexts are gone by now. Other tests may have added their authority.
    const int certificates = sk_X509_OBJECT_num(X509_STORE_get0_objects(stores[0]));
    EXPECT_GE(certificates, std::ssize(builtin_root_certificates()));
}

}  // namespace
}  // namespace vemo::test
