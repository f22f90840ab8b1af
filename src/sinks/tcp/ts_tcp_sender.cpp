#include "sinks/tcp/ts_tcp_sender.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/system.h"
#include "sinks/tcp/tcp_connection.h"

#include <algorithm>
#include <functional>

// Handlers hold a plain `this`: they run only on the sender thread, which the destructor joins.

namespace vemo {
namespace {

/// A space or a line break would end the field and let the rest of the text rewrite the request.
bool fits_request_header(std::string_view text)
{
    return std::ranges::none_of(text, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::string request_header(const TsTcpSender::options& settings)
{
    const char* root = settings.path.starts_with('/') ? "" : "/";
    return "POST " + (root + settings.path) + " HTTP/1.1\r\nHOST: " + settings.host + "\r\n\r\n";
}

}  // namespace

TsTcpSender::TsTcpSender() : m_resolver(m_io), m_deadline(m_io) {}

TsTcpSender::~TsTcpSender()
{
    stop();
}

void TsTcpSender::start(options settings)
{
    VEMO_LOG(debug, general) << "TsTcpSender::start host " << settings.host << " port " << settings.port
                             << " type " << static_cast<int>(settings.type);
    m_settings = std::move(settings);
    if (!fits_request_header(m_settings.host) || !fits_request_header(m_settings.path)) {
        VEMO_LOG(error, general) << "TsTcpSender::start - host or path holds a space or a control character";
        m_state = connection_state::failed;
        return;
    }
    m_state = connection_state::connecting;
    begin_connect();
    m_thread = std::thread(&TsTcpSender::work, this);
}

bool TsTcpSender::wait_connected()
{
    std::unique_lock lock(m_mutex);
    m_state_changed.wait(lock, [this] { return m_state != connection_state::connecting; });
    return m_state == connection_state::connected;
}

void TsTcpSender::work()
{
    set_thread_name("TsTcpSender");
    const auto keep_running = asio::make_work_guard(m_io);
    while (!m_io.stopped()) {
        try {
            m_io.run();
        } catch (const std::exception& failure) {
            VEMO_LOG(error, general) << "TsTcpSender::work " << failure.what();
            VEMO_LOG(error, general) << "TsTcpSender::work reset";
        }
    }
    VEMO_LOG(debug, general) << "TsTcpSender::work LEFT THE BUILDING";
}

void TsTcpSender::begin_connect()
{
    m_deadline.expires_after(m_settings.connect_timeout);
    m_deadline.async_wait([this](const error_code& error) {
        if (error || m_state != connection_state::connecting) return;
        VEMO_LOG(error, general) << "TsTcpSender::handle_connect - timed out. host=" << m_settings.host;
        finish();
    });

    // A literal address needs no look-up, which would refuse ::1 on a machine without other IPv6 addresses.
    error_code is_name;
    const ip_address literal = asio::ip::make_address(m_settings.host, is_name);
    if (is_name) {
        m_resolver.async_resolve(m_settings.host, std::to_string(m_settings.port),
                                 tcp::resolver::address_configured,
                                 std::bind_front(&TsTcpSender::handle_resolve, this));
    } else {
        m_untried_endpoints.emplace_back(literal, m_settings.port);
        connect_next();
    }
}

void TsTcpSender::handle_resolve(const error_code& error, const tcp::resolver::results_type& results)
{
    if (error) {
        VEMO_LOG(error, general) << "TsTcpSender::handle_resolve " << error.message();
        return finish();
    }
    m_untried_endpoints.assign(results.begin(), results.end());
    connect_next();
}

void TsTcpSender::connect_next()
{
    if (m_untried_endpoints.empty()) {
        VEMO_LOG(debug, general) << "TsTcpSender::handle_resolve  empty resolve";
        return finish();
    }
    const tcp_endpoint server = m_untried_endpoints.front();
    m_untried_endpoints.pop_front();
    VEMO_LOG(debug, general) << "TsTcpSender::handle_resolve " << server.address();
    m_connection = std::make_unique<tcp_connection>(m_io);
    m_connection->connect(server, std::bind_front(&TsTcpSender::handle_connect, this));
}

void TsTcpSender::handle_connect(const error_code& error)
{
    if (error) {
        VEMO_LOG(error, general) << "TsTcpSender::handle_connect " << error.message();
        return connect_next();
    }
    if (m_settings.type != transport::tls) return send_header();
    if (!m_connection->start_tls(m_settings.host, std::bind_front(&TsTcpSender::handle_handshake, this)))
        finish();
}

void TsTcpSender::handle_handshake(const error_code& error)
{
    if (error) {
        VEMO_LOG(error, general) << "TsTcpSender::handle_handshake " << error.message();
        return finish();
    }
    if (!m_connection->is_verified_as(m_settings.host)) return finish();
    send_header();
}

/// The header enters the queue together with the change of state, so no data can get in front of it.
void TsTcpSender::send_header()
{
    m_deadline.cancel();
    const buffer_handle header = buffer_handle::copy_of(bytes_of(request_header(m_settings)));
    {
        const std::lock_guard lock(m_mutex);
        m_queue.insert(m_queue.begin(), header);
        m_write_pending = true;
        m_state = connection_state::connected;
    }
    m_state_changed.notify_all();
    flush();
}

bool TsTcpSender::SendData(buffer_handle buffer)
{
    const std::lock_guard lock(m_mutex);
    if (!buffer || !m_running || m_state == connection_state::failed) return false;
    if (m_queued_bytes >= max_queued_bytes) {
        VEMO_LOG(error, general) << "TsTcpSender::SendData OVERFLOW new " << buffer.size() << " internal "
                                 << m_queued_bytes;
        return false;
    }
    m_queued_bytes += buffer.size();
    m_queue.push_back(std::move(buffer));
    if (m_state == connection_state::connected && !std::exchange(m_write_pending, true))
        asio::post(m_io, [this] { flush(); });
    return true;
}

/// Writes all that is queued as one batch.
void TsTcpSender::flush()
{
    {
        const std::lock_guard lock(m_mutex);
        m_batch.swap(m_queue);
        m_queued_bytes = 0;
        m_write_pending = !m_batch.empty();
    }
    if (!m_batch.empty()) {
        m_connection->write(m_batch, std::bind_front(&TsTcpSender::handle_write, this));
    } else if (m_closing) {
        m_connection->shut_down([this](const error_code&) { finish(); });
    }
}

void TsTcpSender::handle_write(const error_code& error)
{
    m_batch.clear();
    if (!error) return flush();
    VEMO_LOG(error, general) << "TsTcpSender::handle_write " << error.message();
    finish();
}

void TsTcpSender::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_running = false;
    }
    if (!m_thread.joinable()) return;
    asio::post(m_io, [this] { begin_close(); });
    m_thread.join();
}

void TsTcpSender::begin_close()
{
    if (m_state != connection_state::connected) return finish();

    m_closing = true;
    m_deadline.expires_after(drain_timeout);
    m_deadline.async_wait([this](const error_code&) {
        if (!m_batch.empty()) {
            VEMO_LOG(error, general) << "TsTcpSender::stop - the server did not take all data in time";
        }
        finish();
    });
    std::unique_lock lock(m_mutex);
    if (m_write_pending) return;
    lock.unlock();
    flush();
}

/// The end of every path, good or bad. No handler runs after it, and the thread ends.
void TsTcpSender::finish()
{
    m_io.stop();
    m_resolver.cancel();
    if (m_connection) m_connection->close();
    {
        const std::lock_guard lock(m_mutex);
        m_state = connection_state::failed;
    }
    m_state_changed.notify_all();
}

}  // namespace vemo
