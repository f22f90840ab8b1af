// OpenSSL 3 deprecates SRP without offering anything in its place.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/common/security/dtls_server.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/random.h"
#include "core/common/security/srp_verifiers.h"
#include "core/common/security/tls_verification.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sstream>
#include <utility>

namespace vemo {
namespace {

// Runs the accepting side of a DTLS session for one client endpoint. init_server_CTX prepares the
// context and the session; handle_receive then sends each datagram either into the handshake or,
// once that has finished, into decryption. Each handshake answer is sent and resent with growing
// delays until the client moves on or the window closes. The outcome reaches the owner through
// announce_completion, as an SRP refusal, or through give_up_endpoint, which stops the session
// before it reports the endpoint. State shared with other threads is touched under the mutex,
// which is released before the owner is called.
constexpr int min_mtu = 1300;
constexpr int max_mtu = 1400;
constexpr auto resend_backoff = 20ms;
constexpr int max_resends = 25;
constexpr auto session_lifetime = 3s;

/// Without a callback OpenSSL would ask for the pass phrase on the host's terminal.
int copy_pass_phrase(char* buffer, int size, int /*writing*/, void* pass_phrase)
{
    // A length of zero means no pass phrase, so an encrypted key then fails to load.
    if (!pass_phrase) return 0;
    // The copy is cut at the buffer's size and has no terminator; OpenSSL goes by the returned
    // length.
    return static_cast<int>(
        static_cast<const std::string*>(pass_phrase)->copy(buffer, static_cast<std::size_t>(size)));
}

}  // namespace

// The timer reads the owner from m_interface because the parameter has already been moved into the
// base class.
dtls_server::dtls_server(std::weak_ptr<dtls_owner> owner)
    : DTLSHandler(std::move(owner), role::server),
      m_death_timer(std::shared_ptr(m_interface)->get_io_service())
{
    VEMO_LOG(info, general) << "dtls_server::dtls_server this=" << this << " objects=" << m_live.count();
}

// Pending waits hold a shared pointer, so none is outstanding when this runs. A session whose
// set-up never made an SSL object reports nothing, and neither does one that has already given its
// endpoint up, since that stopped it.
dtls_server::~dtls_server()
{
    // After a stop the endpoint may already belong to a new session, which must be left alone.
    if (m_ssl && !m_stopped) give_up_endpoint();
    VEMO_LOG(info, general) << "dtls_server::~dtls_server this=" << this << " objects=" << m_live.others();
}

bool dtls_server::init_server_CTX(const options& settings, const dtls_peer_context& peer)
{
    const std::lock_guard lock(m_mutex);
    // Stored before the set-up steps because their failure messages name the endpoint.
    m_endpoint = peer.endpoint;
    const bool srp = !settings.srp_users.empty();
    // The steps stop at the first failure. The session comes last because SSL_new takes over the
    // certificate and SRP settings that the context holds at that moment.
    const bool ready = create_context({.srp = srp, .configured = settings.cipher_list}) &&
                       load_certificate(settings) && (!srp || load_srp_users(settings)) &&
                       setup_dtls_connection();
    log_errors();
    return ready;
}

bool dtls_server::load_certificate(const options& settings)
{
    const std::string& chain_file = settings.certificate_chain_file;
    const std::string& key_file = settings.private_key_file;
    if (chain_file.empty() || key_file.empty()) {
        VEMO_LOG(warning, general) << "dtls_server::init_server_CTX - server context setup without "
                                      "certificate and key file. ep="
                                   << m_endpoint;
        // Missing file names do not count as a failure; the set-up goes on without a certificate.
        return true;
    }

    SSL_CTX* context = m_context.get();
    SSL_CTX_set_default_passwd_cb(context, copy_pass_phrase);
    // The reason reported below is the oldest error in the queue, so errors from earlier work on
    // this thread have to go first.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(context, chain_file.c_str()) != 1)
        return setup_failed("init_server_CTX - cannot load certificate file " + chain_file);

    // The context holds a bare pointer into the caller's settings only while the key is read. It
    // is taken back before the result is looked at, so a failed load leaves no dangling pointer
    // either.
    SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<std::string*>(&settings.pass_phrase));
    const bool key_loaded = SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (!key_loaded) {
        // Read before init_server_CTX drains the queue into the log. OpenSSL may know no text for
        // a code, hence the null check below.
        const char* reason = ERR_reason_error_string(ERR_peek_error());
        return setup_failed("init_server_CTX - cannot load private key file " + key_file +
                            " err=" + (reason ? reason : ""));
    }
    // Catches a key that does not belong to the certificate now, rather than in the first
    // handshake.
    if (SSL_CTX_check_private_key(context) != 1)
        return setup_failed("init_server_CTX - checking the private key failed");
    return true;
}

bool dtls_server::load_srp_users(const options& settings)
{
    m_srp_verifiers = std::make_unique<srp_verifiers>();
    if (!*m_srp_verifiers) return setup_failed("init_server_CTX failed to init users data base.");

    for (const auto& [user, password] : settings.srp_users) {
        // The first user that cannot be added ends the whole set-up, so a server never starts with
        // part of its user list.
        const auto result = m_srp_verifiers->add(user, password);
        if (result == srp_verifiers::add_result::no_verifier)
            return setup_failed("init_server_CTX failed to create verifier for " + user);
        if (result == srp_verifiers::add_result::not_stored) return setup_failed("failed to add " + user);
    }
    // The callback casts this pointer back to dtls_server. It stays valid because the handler owns
    // both the context and the session that use it.
    SSL_CTX_set_srp_cb_arg(m_context.get(), this);
    SSL_CTX_set_srp_username_callback(m_context.get(), srpServerCallback);
    return true;
}

bool dtls_server::setup_failed(const std::string& text) const
{
    VEMO_LOG(error, general) << "dtls_server::" << text << " ep=" << m_endpoint;
    return false;
}

bool dtls_server::setup_dtls_connection()
{
    // Each session draws its own MTU between the two limits and keeps it for every flight.
    if (!DTLSHandler::setup_dtls_connection(static_cast<std::size_t>(random_int(min_mtu, max_mtu))))
        return false;
    // SSL_do_handshake has to know which side it plays before the first datagram is fed in.
    SSL_set_accept_state(m_ssl.get());
    if (!m_interface.expired()) return true;
    VEMO_LOG(warning, general) << "dtls_server::setup_dtls_connection - can't initiate resend time becuase "
                                  "m_interface is not available this="
                               << this;
    return false;
}

/// Runs inside the handshake step, under the mutex, so a refusal is left for `continue_handshake`.
int dtls_server::srpServerCallback(SSL* session, int* /*alert*/, void* server)
{
    auto& self = *static_cast<dtls_server*>(server);
    const int result = self.m_srp_verifiers->authenticate(session);
    if (result == SSL3_AL_FATAL) {
        const char* user = SSL_get_srp_username(session);
        VEMO_LOG(info, data_path) << "dtls_server::srpServerCallback - SRP authentiation failed. user="
                                  << (user ? user : "") << " this=" << server;
        // continue_handshake takes and clears this flag after the step, so one refusal is reported
        // once.
        self.m_srp_user_refused = true;
    }
    return result;
}

void dtls_server::handle_receive(buffer_handle packet, const dtls_peer_context& peer)
{
    const auto self = shared_from_this();  // The owner may drop the session while it is being called.
    const std::size_t size = packet ? packet.size() : 0;
    std::unique_lock lock(m_mutex);

    if (size == 0 || !m_ssl) {
        // The packet goes to the owner below, which must not be called under the mutex.
        lock.unlock();
        count_other(size == 0 ? "bad" : "not initialized.", size, peer);
        const auto owner = m_interface.lock();
        if (owner && packet) owner->dtls_deliver_packet(std::move(packet), peer);
        return;
    }
    // Returning with the lock held is fine here, as count_other only logs and counts.
    if (!is_dtls_packet(packet.bytes())) return count_other("payload is not dtls.", size, peer);

    // The exchange logs only the first application record. That record may overtake the end of the
    // handshake, so the flag can be set while the handshake is still running.
    if (is_dtls_application_packet(packet.bytes()) && !std::exchange(m_peer_complete, true))
        log_datagram("peer complete.", size, peer);
    if (!is_handshake_finished()) return continue_handshake(lock, packet, peer);
    // Between the end of the handshake and the client's first application record, other records,
    // such as repeated handshake ones, are counted and dropped.
    if (!m_peer_complete) return count_other("no peer complete.", size, peer);

    // decrypt takes the mutex itself.
    lock.unlock();
    const std::size_t delivered = decrypt(std::move(packet), peer);
    // Counts datagrams, not records. One that is held behind a gap delivers nothing yet and goes
    // to the other counter.
    ++(delivered > 0 ? m_decrypted_count : m_other_count);
    log_datagram("handshake complete. decrypted.", delivered, peer);
}

void dtls_server::continue_handshake(std::unique_lock<std::mutex>& lock, const buffer_handle& packet,
                                     const dtls_peer_context& peer)
{
    // A stopped session must not advance, or it could still report an outcome in place of its
    // successor.
    if (m_stopped) return;
    auto answer = HandShakeHandler(packet);
    const bool finished = is_handshake_finished();
    const bool srp_refused = std::exchange(m_srp_user_refused, false);
    certificate_details certificate;
    // Reads the session, so it has to happen before the mutex is released.
    if (finished) tls_verification::fill_certificate_details_on_server_side(m_ssl.get(), &certificate);
    lock.unlock();

    // The last flight goes out before completion is announced. The client needs it to finish its
    // own side, and the owner may start sending data from within the announcement.
    if (answer) send_flight(*answer, peer);
    if (finished) return announce_completion(peer, certificate);

    // Arming replaces the wait for the previous flight. The peer context is fresh for this
    // datagram, so the resend count and the window start again.
    if (answer) triger_resend_timer(std::move(*answer), peer);
    count_other("handshake incomplete.", packet.size(), peer);
    const auto owner = m_interface.lock();
    if (owner && srp_refused) owner->dtls_handshake_failed(dtls_report_code::srp_failed, certificate);
}

void dtls_server::announce_completion(const dtls_peer_context& peer, const certificate_details& certificate)
{
    // Done first, so that the previous flight is not resent and its timeout cannot give up an
    // endpoint that has just connected.
    clear_handshake_timer();
    if (const auto owner = m_interface.lock()) {
        // Set before the call because handle_send refuses packets until then, and the owner may
        // send from inside the callback.
        m_completion_announced = true;
        owner->dtls_handshake_complete(peer, certificate);
    } else {
        VEMO_LOG(debug, general) << "dtls_server::handle_receive - handshake completed but m_interface is "
                                    "not available. can't announce the UdpNetwork"
                                 << log_fields(peer);
    }
    VEMO_LOG(debug, general) << "dtls_server::handle_receive - dtls handshake is completed"
                             << log_fields(peer);
    ++m_other_count;
}

void dtls_server::count_other(const char* what, std::size_t size, const dtls_peer_context& peer)
{
    // Logged before counting, so the totals in the line do not yet include this datagram.
    log_datagram(what, size, peer);
    ++m_other_count;
}

void dtls_server::log_datagram(const char* what, std::size_t size, const dtls_peer_context& peer) const
{
    VEMO_LOG(debug, data_path) << "dtls_server::handle_receive " << what << " size=" << size
                               << log_fields(peer);
}

std::string dtls_server::log_fields(const dtls_peer_context& peer) const
{
    std::ostringstream fields;
    fields << " ep=" << peer.endpoint << " decrypted=" << m_decrypted_count << " other=" << m_other_count
           << " this=" << this;
    return fields.str();
}

void dtls_server::triger_resend_timer(flight datagrams, const dtls_peer_context& peer)
{
    VEMO_LOG(debug, data_path) << "dtls_server::triger_resend_timer - timer was re-triggered. ep="
                               << peer.endpoint << " buffers=" << datagrams.size() << " this=" << this;
    // The delay grows by 20 ms with each resend: 122, 142, 162 and so on. The first twelve add up
    // to 2784 ms and the thirteenth would end at 3146 ms, past the window of 3000 ms.
    arm_handshake_timer(resend_interval + peer.resend_count * resend_backoff, std::move(datagrams), peer);
}

void dtls_server::check_state_timeout(flight datagrams, dtls_peer_context peer, const error_code& error)
{
    // With the owner gone there is nobody to send through or report to. Not arming again lets the
    // wait drop its hold on the session.
    if (m_interface.expired()) return;
    const std::int64_t elapsed_ms = now_ms() - peer.start_ms;

    if (!error && elapsed_ms <= resend_window_ms && peer.resend_count < max_resends) {
        // The context is this wait's own copy. The raised count passes to the next wait and
        // lengthens its delay, while start_ms stays the same and so bounds the whole series.
        ++peer.resend_count;
        VEMO_LOG(debug, general) << "dtls_server::resend_handshake_packet - resending " << datagrams.size()
                                 << " handshake packet(s) dtime=" << elapsed_ms << " ep=" << peer.endpoint
                                 << " resent=" << peer.resend_count << " this=" << this;
        send_flight(datagrams, peer);
        return triger_resend_timer(std::move(datagrams), peer);
    }

    if (error) {
        VEMO_LOG(warning, general) << "dtls_server::check_state_timeout - error=" << error.message()
                                   << " ep=" << peer.endpoint << " dtime_ms=" << elapsed_ms
                                   << " counter=" << peer.resend_count << " this=" << this;
    } else {
        VEMO_LOG(info, general) << "dtls_server::check_state_timeout - timeout expired but shandshake didn't "
                                   "complete - aborting timer dtime_ms="
                                << elapsed_ms << " resent=" << peer.resend_count << " ep=" << peer.endpoint
                                << " this=" << this;
    }
    // Reached when the window or the resend limit is used up, or when the timer reports an error.
    give_up_endpoint();
}

void dtls_server::trigger_death_timer()
{
    const std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and
    // returns, so calling this again extends the session's life.
    m_death_timer.expires_after(session_lifetime);
    m_death_timer.async_wait([self = std::static_pointer_cast<dtls_server>(shared_from_this())](
                                 const error_code& error) { self->on_death_timer(error); });
    VEMO_LOG(info, general) << "dtls_server::trigger_death_timer - timer was re-triggered. ep=" << m_endpoint
                            << " this=" << this;
}

void dtls_server::on_death_timer(const error_code& error)
{
    // The lock lasts only for this statement, because give_up_endpoint takes the same mutex. The
    // stop flag catches a handler that was already queued when the timer was cancelled.
    if (const std::lock_guard lock(m_mutex); error || m_stopped) return;
    VEMO_LOG(info, general) << "dtls_server::on_death_timer - ep=" << m_endpoint << " this=" << this;
    give_up_endpoint();
}

void dtls_server::give_up_endpoint()
{
    // Stopping first means that no timer of this session can act after the owner has let the
    // endpoint go. It also keeps the destructor from reporting the endpoint a second time.
    stop();
    if (const auto owner = m_interface.lock()) owner->dtls_state_unknown_expired(m_endpoint);
}

void dtls_server::stop()
{
    // The base class locks the mutex itself, so it has to run before the lock here. By then the
    // stop flag is set, and trigger_death_timer can no longer arm the timer that is cancelled
    // below.
    DTLSHandler::stop();
    const std::lock_guard lock(m_mutex);
    m_death_timer.cancel();
}

}  // namespace vemo
