#include "core/common/udp/udp_network_simple.h"

#include "core/common/runtime/logger.h"
#include "core/common/runtime/worker_thread.h"
#include "core/common/udp/socket_option.h"
#include "core/common/udp/udp_single_socket_provider.h"

namespace vemo {

namespace {

constexpr std::size_t datagrams_per_read = 16;
constexpr int datagrams_per_round = 100;
constexpr int send_buffer_bytes = 256 * 1024;

}  // namespace

UDPNetworkSimple::UDPNetworkSimple(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool,
                                   dtls_mode dtls)
    : UDPNetwork(worker.io(), {.pool = std::move(pool)}),
      m_worker(worker),
      m_dtls(dtls),
      m_batch({.capacity = datagrams_per_read})
{
    VEMO_LOG(debug, general) << "UDPNetworkSimple::UDPNetworkSimple";
}

UDPNetworkSimple::~UDPNetworkSimple()
{
    VEMO_LOG(debug, general) << "UDPNetworkSimple::~UDPNetworkSimple";
}

std::vector<bool> UDPNetworkSimple::start(const std::vector<udp_bind_record>& records, bool /*nofrag*/)
{
    std::vector<bool> opened(records.size());
    const std::lock_guard lock(m_lifecycle_mutex);
    if (!m_finished) return opened;
    close_sockets();

    socket_set::providers sockets;
    m_open_error = {};
    for (const auto& record : records) {
        auto settings = settings_for(record, false);
        settings.send_buffer_size = send_buffer_bytes;
        settings.tos = record.tos;

        auto provider = std::make_shared<UDPSingleSocketProvider>(get_io_service());
        if (!provider->Create(settings)) {
            m_open_error = provider->open_error();
            break;
        }
        opened[sockets.size()] = true;
        sockets.push_back(std::move(provider));
    }
    m_sockets.assign(sockets, records);
    m_finished = sockets.size() != records.size();
    return opened;
}

void UDPNetworkSimple::attach_to_worker()
{
    m_worker.add_job([this, self = shared_from_this()] { return receive(0); });
}

void UDPNetworkSimple::addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                                  const srp_credentials& srp)
{
    VEMO_LOG(info, general) << "UDPNetworkSimple::addHandler - " << endpoint;
    const auto ticket = m_single.assign(endpoint, std::move(handler));
    if (m_dtls == dtls_mode::attempt) setup_dtls_client_handler(endpoint, ticket, srp);
}

void UDPNetworkSimple::removeHandler(const udp_endpoint& endpoint)
{
    VEMO_LOG(info, general) << "UDPNetworkSimple::removeHandler - " << endpoint;
    m_single.clear();
}

bool UDPNetworkSimple::simple_async_send(const udp_endpoint& endpoint, int socket_index,
                                         const buffer_handle& buffer, std::size_t skip)
{
    if (!buffer) {
        VEMO_LOG(error, general)
            << "UDPNetworkSimple::simple_async_send - failed due to NULL buffer in parameter.";
        return false;
    }

    const auto error = send_buffer(endpoint, socket_index, buffer, skip);
    if (error && *error) {
        VEMO_LOG(error, general) << "UDPNetworkSimple::simple_async_send - failed. code=" << error->value()
                                 << " error=" << error->message();
    }
    return error && !*error;
}

int UDPNetworkSimple::receive(int socket_index)
{
    int count = 0;
    while (count < datagrams_per_round && !m_finished) {
        error_code error;
        const int received = receive_multi(socket_index, error);
        if (error && error != asio::error::would_block && error != asio::error::operation_aborted)
            report_receive_error(socket_index, error);
        if (received == 0) break;
        count += received;
    }
    return count;
}

int UDPNetworkSimple::receive_multi(int socket_index, error_code& error)
{
    if (!m_batch.fill([this] { return get_receive_buffer(); })) {
        VEMO_LOG(error, general) << "UDPNetworkSimple::receive_multi - NO BUFFERS";
        return 0;
    }
    const auto provider = m_sockets.find(socket_index);
    if (!provider) {
        if (m_finished) return 0;
        VEMO_LOG(error, general) << "UDPNetworkSimple::receive_multi - unsexpected socket socket index: "
                                 << socket_index << " sockets so far: " << m_sockets.size();
        return 0;
    }

    error = provider->get_socket().receive(m_batch);
    if (error) return 0;
    for (std::size_t position = 0; position < m_batch.count(); ++position)
        receive_without_table(m_batch.take(position, socket_index));
    return static_cast<int>(m_batch.count());
}

void UDPNetworkSimple::report_receive_error(int socket_index, const error_code& error)
{
    VEMO_LOG(error, general) << "UDPNetworkSimple::receive - ERROR " << error.value() << ": "
                             << receive_error_text(error.value());
    if (const auto handler = m_single.current().handler)
        received_datagram{.error = error, .socket_index = socket_index}.deliver_to(*handler);
}

void UDPNetworkSimple::dtls_handshake_complete(const dtls_peer_context& peer,
                                               const certificate_details& certificate)
{
    VEMO_LOG(debug, general) << "void UDPNetworkSimple::dtls_handshake_complete - turned dtls state to on";
    report_dtls_completion(m_single.find(peer.endpoint).handler, certificate);
}

}  // namespace vemo
