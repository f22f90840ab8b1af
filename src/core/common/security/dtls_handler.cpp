// Set-up and handshake of a DTLS session. Application data is in dtls_handler_data.cpp.

#include "core/common/security/dtls_handler.h"

#include "core/common/runtime/logger.h"
#include "core/common/security/reorder_filter.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>

namespace vemo {
namespace {

// Takes a DTLS 1.2 session from set-up to the end of its handshake, with OpenSSL reading from and
// writing to memory buffers. create_context has to run before setup_dtls_connection, which makes
// the session from that context. After that HandShakeHandler feeds in one datagram, steps the
// handshake and drains the output into a flight. send_flight hands the flight to the owner, and
// arm_handshake_timer keeps it until check_state_timeout decides what becomes of it. The mutex
// guards the session and the number of the current wait, and is free while the owner is called.
openssl_ptr<SSL_CTX> make_context(const SSL_METHOD* method)
{
    openssl_ptr<SSL_CTX> context(SSL_CTX_new(method));
    if (!context) throw std::runtime_error("context: " + take_openssl_error());
    SSL_CTX_set_min_proto_version(context.get(), DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), DTLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
    return context;
}

std::string default_suites(bool chacha_first)
{
    const std::string aes128 = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:";
    const std::string chacha = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:";
    const std::string aes256 = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:";
    // With chacha_first the AES-256 suites are left out, not moved to the end. Each piece ends in
    // a colon so that create_context can append the exclusions directly.
    return chacha_first ? chacha + aes128 : aes128 + chacha + aes256;
}

// A suite struck out with "!" cannot come back through another entry of the list, so these
// exclusions bind a configured list as well as the default one.
constexpr const char* excluded_suites = "!aNULL:!eNULL:!LOW:!3DES:!MD5:!EXP:!PSK:!DSS:!RC4;";
constexpr const char* srp_suites = "SRP-RSA-AES-256-CBC-SHA:SRP-RSA-AES-128-CBC-SHA;";

/// An empty one reads as "try again". Were it to read as the end, OpenSSL would end the handshake.
openssl_ptr<BIO> make_memory_bio()
{
    openssl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (bio) BIO_set_mem_eof_return(bio.get(), -1);
    return bio;
}

}  // namespace

// The temporary shared pointer throws std::bad_weak_ptr if the owner has gone. The gap timer takes
// the executor of the handshake timer, so the handlers of both run on the owner's event loop.
DTLSHandler::DTLSHandler(std::weak_ptr<dtls_owner> owner, role side)
    : m_interface(std::move(owner)),
      m_context(make_context(side == role::server ? DTLS_server_method() : DTLS_client_method())),
      m_handshake_timer(std::shared_ptr(m_interface)->get_io_service()),
      m_gap_timer(m_handshake_timer.get_executor())
{}

// Defined here because the header only declares reorder_filter, and the unique pointer to it needs
// the complete type to destroy it.
DTLSHandler::~DTLSHandler() = default;

bool DTLSHandler::create_context(const cipher_options& ciphers)
{
    // SSL_OP_NO_QUERY_MTU keeps OpenSSL from asking the BIO for an MTU, so the one given in
    // setup_dtls_connection holds. With the server preference set, the order of the cipher list
    // decides on the accepting side.
    SSL_CTX_set_options(m_context.get(), SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_DTLSv1 |
                                             SSL_OP_NO_TLSv1_1 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                             SSL_OP_NO_QUERY_MTU);

    const std::string wanted =
        ciphers.configured.empty() ? default_suites(ciphers.chacha_first) : ciphers.configured + ':';
    // SRP wins over a configured list, which is then ignored. Otherwise a configured "A:B" becomes
    // "A:B:!aNULL:!eNULL:" and so on.
    const std::string list = ciphers.srp ? srp_suites : wanted + excluded_suites;
    if (SSL_CTX_set_cipher_list(m_context.get(), list.c_str()) != 1)
        return fail("DTLSHandler::create_context - cannot set the cipher list");
    VEMO_LOG(info, general) << "DTLSHandler::create_context - ciphers set to " << list;

    int curve = NID_X9_62_prime256v1;
    if (SSL_CTX_set1_groups(m_context.get(), &curve, 1) != 1)
        return fail("DTLSHandler::create_context - failed to set tmp_ecdh");
    return true;
}

bool DTLSHandler::setup_dtls_connection(std::size_t mtu)
{
    // take_flight splits output by this same value, so it has to match what OpenSSL is told below.
    m_mtu = mtu;
    openssl_ptr<SSL> session(SSL_new(m_context.get()));
    if (!session) return fail("DTLSHandler::setup_dtls_connection - cannot create new SSL");
    SSL_clear(session.get());
    if (SSL_version(session.get()) != DTLS1_2_VERSION)
        return fail("DTLSHandler::setup_dtls_connection - SSL verison is not matching, expecting DTLS 1.2");

    // A refused MTU is logged but does not end the set-up.
    if (!SSL_set_mtu(session.get(), static_cast<long>(mtu))) log_errors();
    if (!DTLS_set_link_mtu(session.get(), static_cast<long>(mtu))) log_errors();

    auto in_bio = make_memory_bio();
    if (!in_bio) return fail("DTLSHandler::setup_dtls_connection - cannot allocate read bio");
    auto out_bio = make_memory_bio();
    if (!out_bio) return fail("DTLSHandler::setup_dtls_connection - cannot allocate write bio");
    // The session takes ownership of both BIOs here, hence the releases. Until this call an early
    // return frees them.
    SSL_set_bio(session.get(), in_bio.release(), out_bio.release());

    // Stored only after every step has succeeded, so a failed set-up leaves the member as it was.
    m_ssl = std::move(session);
    VEMO_LOG(info, general) << "DTLSHandler::setup_dtls_connection - successfully created the socket this="
                            << this;
    return true;
}

void DTLSHandler::feed(const buffer_handle& datagram)
{
    // A session that has failed reads nothing, and its input must not grow with every datagram.
    BIO* in_bio = SSL_get_rbio(m_ssl.get());
    BIO_reset(in_bio);
    BIO_write(in_bio, datagram.data(), static_cast<int>(datagram.size()));
}

byte_view DTLSHandler::pending_output() const
{
    char* bytes = nullptr;
    // The view points into the BIO's own memory and holds only until the next read, write or reset
    // of that BIO.
    const long size = BIO_get_mem_data(SSL_get_wbio(m_ssl.get()), &bytes);
    return {reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(std::max(size, 0L))};
}

buffer_handle DTLSHandler::getOutputBuffer(std::size_t size, buffer_handle preferred)
{
    // A preferred buffer that is too small is let go when this returns, and a new one takes its
    // place.
    buffer_handle datagram =
        preferred && preferred.room() >= size ? std::move(preferred) : buffer_handle::allocate(size);
    const int read = BIO_read(SSL_get_wbio(m_ssl.get()), datagram.data(), static_cast<int>(size));
    if (read < 1) {
        VEMO_LOG(warning, general) << "DTLSHandler::getOutputBuffer - BIO_read return " << read
                                   << " this=" << this;
        return {};
    }
    datagram.set_size(static_cast<std::size_t>(read));
    return datagram;
}

std::optional<DTLSHandler::flight> DTLSHandler::HandShakeHandler(const buffer_handle& packet)
{
    VEMO_LOG(debug, general) << "DTLSHandler::HandShakeHandler - received handshake packet with "
                             << packet.size() << "bytes. this=" << this;
    feed(packet);
    const int result = SSL_do_handshake(m_ssl.get());
    m_handshake_finished = result == 1;
    // SSL_get_error also looks at this thread's error queue, so it has to run before log_errors
    // empties that queue.
    VEMO_LOG(debug, general) << "DTLSHandler::HandShakeHandler - handshake ret=" << result
                             << " error=" << SSL_get_error(m_ssl.get(), result) << " this=" << this;
    log_errors();

    // Giving nothing, rather than an empty flight, lets the caller leave the running wait alone,
    // so the previous flight goes on being resent until the peer's next one is whole.
    if (pending_output().empty() && !m_handshake_finished) {
        VEMO_LOG(debug, general) << "DTLSHandler::HandShakeHandler - received fragmented packet this="
                                 << this;
        return std::nullopt;
    }
    return take_flight();
}

DTLSHandler::flight DTLSHandler::take_flight()
{
    flight datagrams;
    // Reading consumes the output and makes the old view stale, so it is fetched again on each
    // pass. At least one byte is taken each time, which ends the loop.
    for (auto pending = pending_output(); !pending.empty(); pending = pending_output()) {
        if (pending.size() > m_mtu) {
            VEMO_LOG(debug, general) << "DTLSHandler::HandShakeHandler - Mesasage is " << pending.size()
                                     << " bytes. Using fragmantation. this=" << this;
        }
        // With an MTU of 1350 and pending records of 600, 500 and 400 bytes, the first datagram
        // takes 1100 bytes and the second 400.
        const std::size_t size = dtls_datagram_size(pending, m_mtu);
        buffer_handle datagram = getOutputBuffer(size);
        if (!datagram) break;

        VEMO_LOG(debug, general) << "DTLSHandler::HandShakeHandler - sent handshake packet with "
                                 << datagram.size() << " bytes. this=" << this;
        if (is_dtls_packet(datagram.bytes())) {
            datagrams.push_back(std::move(datagram));
        } else {
            VEMO_LOG(error, general) << "DTLSHandler::HandShakeHandler - NOT DTLS! " << datagram.size()
                                     << " bytes. mtu=" << m_mtu << " size=" << size << " this=" << this;
        }
    }
    return datagrams;
}

void DTLSHandler::send_flight(const flight& datagrams, const dtls_peer_context& peer)
{
    // The strong reference keeps the owner alive until the last datagram has been handed over.
    const auto owner = m_interface.lock();
    if (!owner) return;
    for (const buffer_handle& datagram : datagrams) owner->dtls_send_packet(datagram, peer);
}

void DTLSHandler::arm_handshake_timer(std::chrono::milliseconds delay, flight datagrams,
                                      const dtls_peer_context& peer)
{
    const std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    m_handshake_timer.expires_after(delay);
    // The handler holds a shared pointer, so the session outlives the wait. The flight and the
    // peer context travel with the wait, not with the session.
    m_handshake_timer.async_wait([self = shared_from_this(), wait = ++m_handshake_wait,
                                  datagrams = std::move(datagrams), peer](const error_code& error) mutable {
        std::unique_lock handler_lock(self->m_mutex);
        // A handler may already be queued when its wait is replaced. If wait 4 has expired and a
        // new flight arms wait 5, handler 4 sees the mismatch and leaves. Cancelling raises the
        // number too, so a cancelled wait also ends here.
        if (wait != self->m_handshake_wait) return;
        // check_state_timeout may call the owner and arm the timer again, which locks this
        // non-recursive mutex.
        handler_lock.unlock();
        self->check_state_timeout(std::move(datagrams), peer, error);
    });
}

void DTLSHandler::cancel_handshake_timer()
{
    ++m_handshake_wait;
    m_handshake_timer.cancel();
}

void DTLSHandler::clear_handshake_timer()
{
    const std::lock_guard lock(m_mutex);
    cancel_handshake_timer();
    VEMO_LOG(info, general) << "DTLSHandler::clear_handshake_timer - timer was canceled this=" << this;
}

void DTLSHandler::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        // Set before the handshake timer is cleared, so nothing can arm it again between the two
        // locked sections. The block ends first because clear_handshake_timer takes the same
        // mutex.
        m_stopped = true;
        m_gap_timer.cancel();
    }
    clear_handshake_timer();
}

bool DTLSHandler::fail(const char* text) const
{
    VEMO_LOG(error, general) << text << " this=" << this;
    log_errors();
    return false;
}

void DTLSHandler::log_errors() const
{
    // The queue belongs to the thread, not the session. An error left in it could make
    // SSL_get_error misjudge a later call, even one for another session.
    while (const unsigned long code = ERR_get_error()) {
        VEMO_LOG(error, general) << "DTLSHandler::log_errors " << openssl_error_text(code)
                                 << " this=" << this;
    }
}

}  // namespace vemo
