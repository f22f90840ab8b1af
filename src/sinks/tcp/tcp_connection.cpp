#include "sinks/tcp/tcp_connection.h"

#include "core/common/runtime/immortal.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/socket_creation.h"
#include "core/common/security/tls_verification.h"

#include <boost/asio/ssl.hpp>

namespace vemo {
namespace {

constexpr int send_buffer_bytes = 1024 * 1024;
constexpr int receive_buffer_bytes = 64 * 1024;

/// Every TLS context shares a static object of Asio's. This reference keeps it for one that is made while the
/// process exits.
const immortal<asio::ssl::detail::openssl_init<>> asio_tls_state;

bool is_literal_address(const std::string& host)
{
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

}  // namespace

struct tcp_connection::tls_session {
    asio::ssl::stream<asio::ip::tcp::socket&> stream;
    asio::ssl::context context;
};

tcp_connection::tcp_connection(io_context& io) : m_socket(io) {}

tcp_connection::~tcp_connection() = default;

void tcp_connection::connect(const tcp_endpoint& server, completion done)
{
    error_code error;
    open_close_on_exec(m_socket, server.protocol(), error);
    // Asio's connect would open a closed socket by itself, and not close-on-exec; so the failure is
    // reported as it would have reported it, from the event loop.
    if (error) return asio::post(m_socket.get_executor(), [done = std::move(done), error] { done(error); });

    error_code ignored;
    m_socket.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes), ignored);
    m_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
    m_socket.set_option(asio::socket_base::reuse_address(true), ignored);
    m_socket.async_connect(server, std::move(done));
}

bool tcp_connection::start_tls(const std::string& host, completion done)
{
    try {
        asio::ssl::context context(asio::ssl::context::tls_client);
        if (tls_verification::setup_ssl_ctx(context.native_handle()) != tls_verification::store_result::ok)
            return false;
        context.set_verify_mode(asio::ssl::verify_peer);
        m_tls.reset(new tls_session{.stream{m_socket, context}, .context = std::move(context)});
    } catch (const boost::system::system_error& failure) {
        VEMO_LOG(error, general) << "tcp_connection::start_tls - " << failure.what();
        return false;
    }
    // RFC 6066 allows only names here, and some servers refuse an address.
    if (!is_literal_address(host)) SSL_set_tlsext_host_name(m_tls->stream.native_handle(), host.c_str());
    m_tls->stream.async_handshake(asio::ssl::stream_base::client, std::move(done));
    return true;
}

bool tcp_connection::is_verified_as(const std::string& host) const
{
    const SSL* session = m_tls ? m_tls->stream.native_handle() : nullptr;
    const certificate_status status = tls_verification::verify_certificate(host, session);
    if (status == certificate_status::verified) return true;
    VEMO_LOG(error, general) << "tcp_connection::is_verified_as - " << tls_verification::status_text(status)
                             << " host=" << host;
    return false;
}

void tcp_connection::write(const std::vector<buffer_handle>& buffers, completion done)
{
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(buffers.size());
    for (const buffer_handle& buffer : buffers) pieces.emplace_back(buffer.data(), buffer.size());

    auto written = [done = std::move(done)](const error_code& error, std::size_t) { done(error); };
    if (m_tls) {
        asio::async_write(m_tls->stream, pieces, std::move(written));
    } else {
        asio::async_write(m_socket, pieces, std::move(written));
    }
}

void tcp_connection::shut_down(completion done)
{
    if (!m_tls) return end_tcp_stream(std::move(done));
    m_tls->stream.async_shutdown([this, done = std::move(done)](const error_code&) { end_tcp_stream(done); });
}

void tcp_connection::end_tcp_stream(completion done)
{
    error_code ignored;
    m_socket.shutdown(asio::socket_base::shutdown_send, ignored);
    discard_input(std::move(done));
}

void tcp_connection::discard_input(completion done)
{
    m_socket.async_read_some(asio::buffer(m_discarded),
                             [this, done = std::move(done)](const error_code& error, std::size_t) {
                                 error ? done(error) : discard_input(done);
                             });
}

void tcp_connection::close()
{
    error_code ignored;
    m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
    m_socket.close(ignored);
}

}  // namespace vemo
