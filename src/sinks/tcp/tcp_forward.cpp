#include "sinks/tcp/tcp_forward.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/resolver.h"
#include "core/common/runtime/socket_creation.h"

#include <functional>

namespace vemo {
namespace {

constexpr std::uint32_t chunk_size = 1500;
/// What is held for a slow or missing upstream connection; further chunks are dropped.
constexpr std::size_t max_chunks = 999;
constexpr int listen_backlog = 65536;
constexpr timeval send_timeout{.tv_sec = 8, .tv_usec = 0};

void configure(asio::ip::tcp::socket& socket)
{
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(asio::socket_base::linger(false, 0), ignored);
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

void shut_down(asio::ip::tcp::socket& socket)
{
    error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

TcpForward::TcpForward(tcp_forward_settings settings, io_context& io)
    : m_io(io), m_settings(std::move(settings)), m_acceptor(io), m_upstream(io)
{}

void TcpForward::set_default_remote_host(const std::string& host)
{
    if (m_settings.remote_host.empty()) m_settings.remote_host = host;
}

bool TcpForward::start()
{
    if (!Listen()) return false;
    asio::post(m_io, [self = shared_from_this(), remote = Resolve()] {
        self->Accept();
        if (remote) self->Connect(*remote);
    });
    return true;
}

void TcpForward::stop()
{
    asio::post(m_io, std::bind_front(&TcpForward::handle_close, shared_from_this()));
}

bool TcpForward::Listen()
{
    // An IPv6 socket takes IPv4 clients too.
    tcp protocol = tcp::v6();
    error_code error;
    open_close_on_exec(m_acceptor, protocol, error);
    VEMO_LOG(debug, general) << "TcpForward::Accept v6  " << error.message();
    if (error) {
        protocol = tcp::v4();
        open_close_on_exec(m_acceptor, protocol, error);
        VEMO_LOG(debug, general) << "TcpForward::Accept v4  " << error.message();
        if (error) return false;
    }
    m_acceptor.set_option(asio::socket_base::reuse_address(false), error);
    m_acceptor.bind({protocol, m_settings.local_port}, error);
    if (!error) m_acceptor.listen(listen_backlog, error);
    // The event loop only waits for a client; a call that takes one must then not block it.
    if (!error) m_acceptor.non_blocking(true, error);
    return !error;
}

/// Asio's own accept makes the client's socket without close-on-exec, so the loop only waits for a client
/// here and the forwarder takes it.
void TcpForward::Accept()
{
    m_acceptor.async_wait(tcp::acceptor::wait_read,
                          std::bind_front(&TcpForward::take_client, shared_from_this()));
}

void TcpForward::take_client(const error_code& waited)
{
    if (!waited && !m_acceptor.is_open()) return;  // A client came just before the forwarder closed.
    auto client = std::make_shared<tcp::socket>(m_io);
    const error_code error = waited ? waited : accept_close_on_exec(m_acceptor, *client);
    if (error == asio::error::would_block) return Accept();
    handle_accept(error, client);
}

void TcpForward::handle_accept(const error_code& error, const client_socket& client)
{
    VEMO_LOG(debug, general) << "TcpForward::handle_accept  " << error.message();
    if (error) {
        VEMO_LOG(error, general) << "TcpForward::handle_accept ERROR " << error.value();
        return;
    }

    configure(*client);
    error_code ignored;
    const tcp_endpoint peer = client->remote_endpoint(ignored);
    VEMO_LOG(debug, general) << "TcpForward::handle_acceptServerImpl::Accept ip: " << peer.address()
                             << "port: " << peer.port();
    m_clients.insert(client);
    Read(client);
    Accept();
}

void TcpForward::Read(const client_socket& client)
{
    const buffer_handle chunk = buffer_handle::allocate(chunk_size);
    client->async_read_some(
        asio::buffer(chunk.data(), chunk.room()),
        [self = shared_from_this(), client, chunk](const error_code& e, std::size_t length) {
            self->handle_read(e, length, client, chunk);
        });
}

void TcpForward::handle_read(const error_code& error, std::size_t length, const client_socket& client,
                             buffer_handle chunk)
{
    VEMO_LOG(debug, general) << "TcpForward::handle_read Length[" << length << "] Error " << error.message();
    if (error) {
        VEMO_LOG(error, general) << "TcpForward::handle_read ERROR " << error.value();
        shut_down(*client);
        m_clients.erase(client);
        return;
    }
    Read(client);
    chunk.set_size(length);
    if (m_chunks.size() < max_chunks) m_chunks.push_back(std::move(chunk));
    Write();
}

std::optional<tcp_endpoint> TcpForward::Resolve() const
{
    VEMO_LOG(debug, general) << "TcpForward::Connect host[" << m_settings.remote_host << "] port "
                             << m_settings.remote_port;
    tcp_endpoint remote;
    error_code error;
    if (resolve_tcp_endpoint(m_settings.remote_host, m_settings.remote_port, remote, error)) return remote;
    VEMO_LOG(error, general) << "TcpForward::Connect - cannot resolve the remote host. error="
                             << error.message() << " host=" << m_settings.remote_host;
    return std::nullopt;
}

void TcpForward::Connect(const tcp_endpoint& remote)
{
    if (!m_acceptor.is_open()) return;  // The forwarder was stopped while the name was being resolved.
    error_code error;
    open_close_on_exec(m_upstream, remote.protocol(), error);
    // Asio's connect would open a closed socket by itself, and not close-on-exec; so the failure is
    // reported as it would have reported it, from the event loop.
    if (error)
        return asio::post(m_io, std::bind_front(&TcpForward::handle_connect, shared_from_this(), error));
    configure(m_upstream);
    m_upstream.async_connect(remote, std::bind_front(&TcpForward::handle_connect, shared_from_this()));
}

void TcpForward::handle_connect(const error_code& error)
{
    VEMO_LOG(debug, general) << "TcpForward::handle_connect Error " << error.message();
    if (error) {
        VEMO_LOG(error, general) << "TcpForward::handle_connect ERROR " << error.value();
        return shut_down(m_upstream);
    }
    m_ready_to_write = true;
    Write();
}

void TcpForward::Write()
{
    VEMO_LOG(debug, general) << "TcpForward::Write size [" << m_chunks.size() << "] open "
                             << (m_upstream.is_open() ? "true" : "false") << " ready " << !m_ready_to_write;
    if (m_chunks.empty() || !m_upstream.is_open() || !std::exchange(m_ready_to_write, false)) return;

    const buffer_handle chunk = std::move(m_chunks.front());
    m_chunks.pop_front();
    VEMO_LOG(debug, general) << "TcpForward::Write Length " << chunk.size();
    asio::async_write(m_upstream, asio::buffer(chunk.data(), chunk.size()),
                      [self = shared_from_this(), chunk](const error_code& e, std::size_t written) {
                          self->handle_write(e, written);
                      });
}

void TcpForward::handle_write(const error_code& error, std::size_t written)
{
    VEMO_LOG(debug, general) << "TcpForward::handle_write Length[" << written << "] Error "
                             << error.message();
    if (error) {
        VEMO_LOG(error, general) << "TcpForward::handle_write ERROR " << error.value();
        return shut_down(m_upstream);
    }
    m_ready_to_write = true;
    Write();
}

void TcpForward::handle_close()
{
    error_code ignored;
    m_acceptor.close(ignored);
    shut_down(m_upstream);
    for (const client_socket& client : m_clients) shut_down(*client);
    m_clients.clear();
}

}  // namespace vemo
