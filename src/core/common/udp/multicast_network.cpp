#include "core/common/udp/multicast_network.h"

#include "core/common/protocol/packet_type.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/multicast_socket.h"
#include "core/common/udp/socket_option.h"

namespace vemo {

namespace {

constexpr auto heart_beat_period = 2500ms;
constexpr std::int64_t silence_limit_ms = 5000;
constexpr std::uint32_t default_buffer_bytes = 1500;
constexpr std::uint64_t wrong_source_log_interval = 100;
constexpr int datagrams_per_round = 100;

/// The stream id is little-endian at the end of the 12-byte header; some packet types keep only its low half.
void rewrite_stream_id(byte_span packet, std::uint32_t ssrc)
{
    constexpr std::size_t stream_id_offset = 8;
    if (ssrc == 0 || packet.size() < packet_header_size) return;

    const std::size_t width = has_short_stream_id(packet_type_of(packet.data())) ? 2 : 4;
    for (std::size_t i = 0; i < width; ++i)
        packet[stream_id_offset + i] = static_cast<std::uint8_t>(ssrc >> (8 * i));
}

}  // namespace

MulticastNetwork::MulticastNetwork(io_context& io_service, options settings)
    : m_io_service(io_service),
      m_options(std::move(settings)),
      m_polling_batch({}),
      m_heart_beat_timer(io_service)
{
    m_handler.store(std::move(m_options.handler));
    VEMO_LOG(debug, general) << "MulticastNetwork::MulticastNetwork this=" << this;
}

MulticastNetwork::~MulticastNetwork()
{
    VEMO_LOG(debug, general) << "MulticastNetwork::~MulticastNetwork this=" << this;
}

void MulticastNetwork::setHandler(std::shared_ptr<udp_receive_handler> handler)
{
    VEMO_LOG(debug, general) << "MulticastNetwork::setHandler this=" << this;
    m_handler.store(std::move(handler));
}

bool MulticastNetwork::start(const multicast_settings& settings)
{
    const std::lock_guard lock(m_mutex);
    if (!m_stopped) {
        VEMO_LOG(debug, general) << "MulticastNetwork::start - already started. this=" << this;
        return false;
    }
    const auto addresses = multicast_addresses::parse(settings);
    if (!addresses) return false;

    m_stopped = false;
    m_settings = settings;
    m_addresses = *addresses;
    m_datagram_buffer_size = settings.datagram_buffer_size;
    m_multicast_sockets.resize(settings.ports.size());
    for (std::size_t index = 0; index < settings.ports.size(); ++index) {
        if (add_socket(index)) continue;
        stop_locked();
        return false;
    }

    if (m_handler.empty()) return true;
    if (m_options.worker) add_polling_jobs();
    if (m_addresses.source) arm_heart_beat();
    return true;
}

bool MulticastNetwork::stop()
{
    const std::lock_guard lock(m_mutex);
    if (m_stopped) {
        VEMO_LOG(debug, general) << "MulticastNetwork::stop - already stopped.";
        return false;
    }
    stop_locked();
    return true;
}

void MulticastNetwork::stop_locked()
{
    m_stopped = true;
    ++m_run;
    m_options.worker = nullptr;
    m_heart_beat_timer.cancel();
    m_multicast_sockets.clear();
}

bool MulticastNetwork::add_socket(std::size_t index)
{
    const bool receives = !m_handler.empty();
    auto opened = std::make_unique<multicast_socket>(m_io_service, m_addresses);
    if (!opened->open(m_settings, {.port = m_settings.ports[index],
                                   .receives = receives,
                                   .receive_buffer_size = m_options.receive_buffer_size}))
        return false;

    // One datagram to a read, since the kernel remembers only the time of the last one.
    if (receives && !m_options.worker)
        std::make_shared<receive_loop>(
            m_io_service, shared_from_this(), opened->socket(), static_cast<int>(index),
            datagram_batch::options{.headroom = m_options.headroom, .kernel_time = true})
            ->start();
    m_multicast_sockets[index].socket = std::move(opened);
    return true;
}

void MulticastNetwork::stop_socket(std::size_t index)
{
    m_multicast_sockets[index] = {};
}

void MulticastNetwork::arm_heart_beat()
{
    m_heart_beat_timer.expires_after(heart_beat_period);
    m_heart_beat_timer.async_wait([self = shared_from_this(), run = m_run](const error_code& error) {
        if (!error) self->ssm_heart_beat(run);
    });
}

void MulticastNetwork::ssm_heart_beat(std::uint64_t run)
{
    const std::lock_guard lock(m_mutex);
    if (run != m_run) return;
    arm_heart_beat();

    for (std::size_t index = 0; index < m_multicast_sockets.size(); ++index) {
        const auto last_receive_ms = m_multicast_sockets[index].last_receive_ms;
        const bool silent = !last_receive_ms || now_ms() - *last_receive_ms >= silence_limit_ms;
        if (silent && !restart_socket(index)) return stop_locked();
    }
}

bool MulticastNetwork::restart_socket(std::size_t index)
{
    const std::string input = m_settings.group + ":" + std::to_string(m_settings.ports[index]) + "@" +
                              m_settings.local_address + "#" + m_settings.source;
    VEMO_LOG(info, general) << "MulticastNetwork::ssm_heart_beat - restarting socket " << index << " "
                            << input;
    stop_socket(index);
    if (add_socket(index)) return true;

    VEMO_LOG(error, general) << "MulticastNetwork::ssm_heart_beat - restarting socket " << index
                             << " failed. " << input;
    return false;
}

buffer_handle MulticastNetwork::get_receive_buffer()
{
    if (const int size = m_datagram_buffer_size; size > 0)
        return buffer_handle::allocate(static_cast<std::uint32_t>(size));
    return m_options.pool ? m_options.pool->GetBuffer() : buffer_handle::allocate(default_buffer_bytes);
}

void MulticastNetwork::on_receive_event(receive_event event, int /*socket_index*/)
{
    if (event == receive_event::no_buffers)
        VEMO_LOG(error, general) << "MulticastNetwork::receive - No buffers available";
    if (event == receive_event::socket_failed)
        VEMO_LOG(error, general) << "MulticastNetwork::receive - ERROR (socket closed)";
}

void MulticastNetwork::handleReceive(received_datagram datagram)
{
    if (datagram.error) {
        VEMO_LOG(warning, general) << "MulticastNetwork::handleReceive - error = " << datagram.error.message()
                                   << " size = " << datagram.size;
        return;
    }
    if (!accept(datagram)) return;
    if (datagram.truncated()) {
        VEMO_LOG(warning, general) << "MulticastNetwork::handleReceive - error = packet too big, size= "
                                   << datagram.size << ", buffer=" << datagram.buffer.capacity();
        return;
    }

    rewrite_stream_id(datagram.buffer.bytes(), m_ssrc);
    if (const auto handler = m_handler.load())
        datagram.deliver_to(*handler);
    else
        VEMO_LOG(debug, general) << "MulticastNetwork::handleReceive handler not set.";
}

bool MulticastNetwork::accept(const received_datagram& datagram)
{
    const std::lock_guard lock(m_mutex);
    const auto index = static_cast<std::size_t>(datagram.socket_index);
    if (index >= m_multicast_sockets.size() || !passes_source_filter(datagram.sender)) return false;
    m_multicast_sockets[index].last_receive_ms = now_ms();
    return true;
}

bool MulticastNetwork::passes_source_filter(const udp_endpoint& sender)
{
    const auto& expected = m_addresses.source;
    if (!m_options.filter_by_source || !expected || expected->is_unspecified()) return true;

    if (sender.address() == *expected) {
        VEMO_LOG(debug, general) << "MulticastNetwork::handleReceive - correct source address. from="
                                 << sender << " expected=" << m_settings.source;
        return true;
    }
    if (++m_skipped % wrong_source_log_interval == 0) {
        VEMO_LOG(info, general) << "MulticastNetwork::handleReceive - wrong source address. from=" << sender
                                << " expected=" << m_settings.source << " skipped=" << m_skipped;
    }
    return false;
}

// A job finds its socket anew in each round, so it goes on with the one that the heart beat opens.
void MulticastNetwork::add_polling_jobs()
{
    for (std::size_t index = 0; index < m_multicast_sockets.size(); ++index)
        m_options.worker->add_job(
            [self = shared_from_this(), index, run = m_run] { return self->poll_socket(index, run); });
}

int MulticastNetwork::poll_socket(std::size_t index, std::uint64_t run)
{
    std::unique_lock lock(m_mutex);
    if (run != m_run) return 0;
    const auto socket = m_multicast_sockets[index].socket->socket();
    lock.unlock();

    int count = 0;
    while (count < datagrams_per_round && receive_single(*socket, static_cast<int>(index))) ++count;
    return count;
}

bool MulticastNetwork::receive_single(udp_socket& socket, int index)
{
    VEMO_LOG(debug, data_path) << "MulticastNetwork::receive_single";
    if (!m_polling_batch.fill([this] { return get_receive_buffer(); })) {
        VEMO_LOG(error, general) << "MulticastNetwork::receive_single - NO BUFFERS";
        return false;
    }

    const auto error = socket.receive(m_polling_batch);
    if (error == asio::error::operation_aborted) return false;
    if (error) {
        VEMO_LOG(debug, data_path) << "MulticastNetwork::receive_single no data, recvfrom return code=-1";
        if (error != asio::error::would_block) report_polling_error(error, index);
        return false;
    }

    auto datagram = m_polling_batch.take(0, index);
    VEMO_LOG(debug, data_path) << "MulticastNetwork::receive_single "
                               << (datagram.sender.address().is_v4() ? "v4" : "v6")
                               << " from=" << datagram.sender << " size=" << datagram.size;
    handleReceive(std::move(datagram));
    return true;
}

void MulticastNetwork::report_polling_error(const error_code& error, int index) const
{
    VEMO_LOG(error, general) << "MulticastNetwork::receive - ERROR " << error.value() << ": "
                             << receive_error_text(error.value());
    if (const auto handler = m_handler.load())
        received_datagram{.error = error, .socket_index = index}.deliver_to(*handler);
}

}  // namespace vemo
