#include "core/common/udp/udp_network_external.h"

#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/copy_bytes.h"
#include "core/common/runtime/logger.h"
#include "core/common/runtime/worker_thread.h"

#include <algorithm>
#include <array>

namespace vemo {

namespace {

constexpr int datagrams_per_round = 100;
constexpr std::size_t max_joined_bytes = 3000;
// A host whose read function never runs dry must not hang the opening of the stream.
constexpr int max_drained_datagrams = 100'000;
constexpr int read_failure_code = 1;

}  // namespace

UDPNetworkExternal::UDPNetworkExternal(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool,
                                       const host_transport& host)
    : UDPNetwork(worker.io(), {.pool = std::move(pool)}), m_worker(worker), m_host(host)
{
    VEMO_LOG(debug, general) << "UDPNetworkExternal::UDPNetworkExternal";
}

UDPNetworkExternal::~UDPNetworkExternal()
{
    VEMO_LOG(debug, general) << "UDPNetworkExternal::~UDPNetworkExternal";
}

std::vector<bool> UDPNetworkExternal::start(const std::vector<udp_bind_record>& records, bool /*nofrag*/)
{
    VEMO_LOG(debug, general) << "UDPNetworkExternal::start";
    return std::vector<bool>(records.size(), m_finished.exchange(false));
}

void UDPNetworkExternal::attach_to_worker()
{
    std::array<std::uint8_t, default_buffer_bytes> scratch;
    udp_endpoint sender;
    for (int drained = 0; drained < max_drained_datagrams; ++drained)
        if (read_from_host(scratch, sender) <= 0) break;

    // A session that restarts attaches again, and the worker may still have the earlier job.
    m_worker.add_job([this, self = shared_from_this(), attachment = ++m_attachment] {
        return attachment == m_attachment ? simple_receive() : 0;
    });
}

void UDPNetworkExternal::stop()
{
    VEMO_LOG(debug, general) << "UDPNetworkExternal::stop";
    UDPNetwork::stop();
    m_receive_handler.store(nullptr);
    keep_pending_buffer({});
}

void UDPNetworkExternal::set_receive_handler(std::shared_ptr<udp_receive_handler> handler)
{
    m_receive_handler.store(std::move(handler));
}

void UDPNetworkExternal::addHandler(const udp_endpoint& /*endpoint*/,
                                    std::shared_ptr<udp_receive_handler> handler,
                                    const srp_credentials& /*srp*/)
{
    set_receive_handler(std::move(handler));
}

void UDPNetworkExternal::removeHandler(const udp_endpoint& /*endpoint*/)
{
    set_receive_handler(nullptr);
}

bool UDPNetworkExternal::send(const udp_endpoint& endpoint, int /*socket_index*/, byte_ranges ranges,
                              bool dtls)
{
    if (m_finished) return true;
    if (dtls || dtls_only()) return false;
    if (ranges.size() == 1) return send_to_host(endpoint, ranges.front());

    std::array<std::uint8_t, max_joined_bytes> joined;
    std::size_t size = 0;
    for (const byte_view range : ranges) {
        if (range.size() > joined.size() - size) {
            VEMO_LOG(error, general) << "UDPNetworkExternal::send - the parts exceed " << joined.size()
                                     << " bytes";
            return false;
        }
        copy_bytes(range, joined.data() + size);
        size += range.size();
    }
    return size != 0 && send_to_host(endpoint, {joined.data(), size});
}

bool UDPNetworkExternal::simple_async_send(const udp_endpoint& endpoint, int /*socket_index*/,
                                           const buffer_handle& buffer, std::size_t skip)
{
    if (!buffer) {
        VEMO_LOG(error, general)
            << "UDPNetworkExternal::simple_async_send - failed due to NULL buffer in parameter.";
        return false;
    }
    return skip <= buffer.size() && send_to_host(endpoint, buffer.bytes().subspan(skip));
}

bool UDPNetworkExternal::send_to_host(const udp_endpoint& endpoint, byte_view datagram) const
{
    const auto size = static_cast<std::int32_t>(datagram.size());
    VEMO_LOG(debug, general) << "UDPNetworkExternal::simple_async_send - calling send function, bytes="
                             << size;
    const auto result =
        m_host.send(m_host.context, datagram.data(), size, endpoint.data(), m_host.send_value);
    if (result == size) return true;

    VEMO_LOG(debug, general) << "UDPNetworkExternal::simple_async_send - send function failed. retrun="
                             << result;
    return false;
}

int UDPNetworkExternal::simple_receive()
{
    VEMO_LOG(debug, general) << "UDPNetworkExternal::simple_receive";
    int count = 0;
    while (count < datagrams_per_round && !m_finished && receive_one()) ++count;
    return count;
}

bool UDPNetworkExternal::receive_one()
{
    auto buffer = take_pending_buffer();
    if (!buffer) {
        VEMO_LOG(error, general) << "UDPNetworkExternal::receive - NO BUFFERS";
        return false;
    }

    VEMO_LOG(debug, general) << "UDPNetworkExternal::simple_receive - calling read function";
    udp_endpoint sender;
    const auto result = read_from_host(buffer.space(), sender);
    if (m_finished) return false;

    if (result <= 0 || static_cast<std::uint32_t>(result) > buffer.room()) {
        keep_pending_buffer(std::move(buffer));
        if (result != 0) report_read_error(result, sender);
        return false;
    }

    VEMO_LOG(debug, general) << "UDPNetworkExternal::simple_receive - got " << result << " bytes";
    const auto size = static_cast<std::size_t>(result);
    buffer.set_size(size);
    auto handler = m_receive_handler.load();
    if (!handler) handler = m_accept_handlers.load();
    if (handler) handler->handleReceive({}, size, std::move(buffer), 0, sender, {});
    return true;
}

void UDPNetworkExternal::report_read_error(std::int32_t result, const udp_endpoint& sender) const
{
    VEMO_LOG(error, general) << "UDPNetworkExternal::receive - ERROR. receive returned " << result;
    if (const auto handler = m_receive_handler.load())
        handler->handleReceive({read_failure_code, boost::system::system_category()}, 0, {}, 0, sender, {});
}

std::int32_t UDPNetworkExternal::read_from_host(byte_span area, udp_endpoint& sender) const
{
    // The host is promised a sockaddr_in. The spare room keeps one that writes an IPv6 address off our stack.
    union {
        sockaddr_storage room;
        sockaddr_in v4;
    } from{};
    const auto capacity = static_cast<std::uint32_t>(area.size());
    const auto result = m_host.read(m_host.context, area.data(), capacity, &from, m_host.read_value);
    sender = {asio::ip::address_v4(ntohl(from.v4.sin_addr.s_addr)), ntohs(from.v4.sin_port)};
    return result;
}

buffer_handle UDPNetworkExternal::take_pending_buffer()
{
    std::unique_lock lock(m_pending_mutex);
    auto buffer = std::move(m_pending_buffer);
    lock.unlock();
    return buffer || !get_buffer_pool() ? buffer : get_buffer_pool()->GetBuffer();
}

void UDPNetworkExternal::keep_pending_buffer(buffer_handle buffer)
{
    const std::lock_guard lock(m_pending_mutex);
    m_pending_buffer = std::move(buffer);
}

}  // namespace vemo
