/*
 * Runs DTLS servers without a socket. `receive` writes each datagram into a memory BIO and reads
 * out the plain data, and whatever OpenSSL wants to send goes through a custom BIO to the
 * session's transmit handler. The handshake advances inside `receive`, with `tick` resending lost
 * flights. A hello with a new random replaces the SSL object, while the context with its
 * certificate is shared and must outlive its sessions.
 */
#include "support/rig/dtls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vemo::rig {

namespace {

constexpr long handshake_mtu = 1350;
constexpr unsigned flight_interval_us = 100'000;
constexpr long day_seconds = 24 * 60 * 60;

using owned_bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using owned_key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using owned_certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The BIO reads the text in place, so the string must outlive it.
owned_bio reading(const std::string& text)
{
    return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free};
}

std::string written_by(const std::function<void(BIO*)>& write)
{
    const owned_bio memory(BIO_new(BIO_s_mem()), BIO_free);
    write(memory.get());
    char* text = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &text);
    // The string copies the text before the BIO that owns it is freed.
    return {text, static_cast<std::size_t>(size)};
}

/// An output on which every write is one datagram, given to the handler that is the BIO's data.
const BIO_METHOD* datagram_output()
{
    // Made once and kept for the life of the process, as each call to BIO_get_new_index uses up a
    // type number.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram output");
        BIO_meth_set_write(made, [](BIO* bio, const char* data, int size) {
            const auto& transmit = *static_cast<dtls_session::datagram_handler*>(BIO_get_data(bio));
            transmit({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
            return size;
        });
        // Only a flush is reported as done; other commands get 0.
        BIO_meth_set_ctrl(made,
                          [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH; });
        return made;
    }();
    return method;
}

}  // namespace

dtls_identity dtls_identity::self_signed(const std::string& common_name)
{
    const owned_key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const owned_certificate owner(X509_new(), X509_free);
    X509* certificate = owner.get();
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(certificate, name);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Validity starts a day in the past, so a peer whose clock is somewhat behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -day_seconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate), day_seconds);
    X509_set_pubkey(certificate, key.get());
    // The signature covers the fields set above, so it comes last.
    X509_sign(certificate, key.get(), EVP_sha256());
    return {.certificate = written_by([&](BIO* out) { PEM_write_bio_X509(out, certificate); }),
            .key = written_by([&](BIO* out) {
                PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            })};
}

dtls_context::dtls_context(const dtls_identity& identity)
    : m_context(SSL_CTX_new(DTLS_server_method()), SSL_CTX_free)
{
    const owned_bio chain = reading(identity.certificate);
    const owned_certificate leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr), X509_free);
    const owned_key key(PEM_read_bio_PrivateKey(reading(identity.key).get(), nullptr, nullptr, nullptr),
                        EVP_PKEY_free);
    // The certificate goes in first, so that OpenSSL can refuse a private key that does not match
    // it.
    if (!leaf || !key || SSL_CTX_use_certificate(get(), leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(get(), key.get()) != 1)
        throw std::invalid_argument("unusable DTLS certificate or key");
    // The same BIO goes on after the leaf, so the rest of the text becomes the chain. The context
    // takes ownership of each issuer.
    while (X509* issuer = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr))
        SSL_CTX_add0_chain_cert(get(), issuer);
    // The loop ends on a failed read, which leaves an error in the thread's queue.
    ERR_clear_error();
    // The output BIO cannot answer an MTU query, so OpenSSL must use the value that `restart`
    // sets.
    SSL_CTX_set_options(get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
}

dtls_session::dtls_session(const dtls_context& context, datagram_handler transmit)
    : m_context(context), m_transmit(std::move(transmit)), m_ssl(nullptr, SSL_free)
{
    restart();
}

void dtls_session::restart()
{
    BIO* input = BIO_new(BIO_s_mem());
    // An empty input must mean "try later"; a return of 0 would look like the end of the
    // connection.
    BIO_set_mem_eof_return(input, -1);
    BIO* output = BIO_new(datagram_output());
    // The BIO keeps a pointer to this member, so the session must stay at one address.
    BIO_set_data(output, &m_transmit);
    // The custom method has no create callback, and OpenSSL refuses to write to a BIO that is not
    // marked as initialized.
    BIO_set_init(output, 1);

    m_ssl.reset(SSL_new(m_context.get()));
    // The SSL object now owns both BIOs and frees them at the next restart.
    SSL_set_bio(m_ssl.get(), input, output);
    SSL_set_mtu(m_ssl.get(), handshake_mtu);
    // A fixed interval of 100 ms replaces the default timeout, which doubles at each resend.
    DTLS_set_timer_cb(m_ssl.get(), [](SSL*, unsigned) { return flight_interval_us; });
    SSL_set_accept_state(m_ssl.get());
}

// The random follows a 13-byte record header, a 12-byte handshake header and a 2-byte version: 13
// + 12 + 2 = 27. Epoch 0 means an unencrypted record. A hello with the random seen last is a
// resend and must not throw away the handshake under way.
bool dtls_session::is_new_hello(byte_view datagram)
{
    constexpr std::size_t epoch_offset = 3;
    constexpr std::size_t handshake_offset = 13;
    constexpr std::size_t random_offset = 27;
    const byte_view random = reader(datagram, random_offset).take(SSL3_RANDOM_SIZE);
    if (random.empty() || datagram[0] != SSL3_RT_HANDSHAKE || reader(datagram, epoch_offset).u16() != 0 ||
        datagram[handshake_offset] != SSL3_MT_CLIENT_HELLO || std::ranges::equal(random, m_client_random))
        return false;
    m_client_random.assign(random.begin(), random.end());
    return true;
}

void dtls_session::receive(byte_view datagram, const datagram_handler& deliver)
{
    // This comes before the write, because a restart replaces the input BIO.
    if (is_new_hello(datagram)) restart();
    BIO_write(SSL_get_rbio(m_ssl.get()), datagram.data(), static_cast<int>(datagram.size()));
    std::array<std::uint8_t, SSL3_RT_MAX_PLAIN_LENGTH> plain;
    // SSL_read also drives the handshake. A datagram may hold several records, so it is called
    // until it yields nothing.
    for (int size = 0; (size = SSL_read(m_ssl.get(), plain.data(), plain.size())) > 0;)
        deliver({plain.data(), static_cast<std::size_t>(size)});
    ERR_clear_error();
}

void dtls_session::send(byte_view data)
{
    if (SSL_is_init_finished(m_ssl.get())) SSL_write(m_ssl.get(), data.data(), static_cast<int>(data.size()));
}

void dtls_session::tick()
{
    if (SSL_is_init_finished(m_ssl.get())) return;
    DTLSv1_handle_timeout(m_ssl.get());
    ERR_clear_error();
}

}  // namespace vemo::rig
