// UDPNetwork: construction, start and stop, settings and queries.

#include "core/common/udp/udp_network.h"

#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/logger.h"
#include "core/common/udp/handlers_map.h"
#include "core/common/udp/udp_shared_socket_provider.h"
#include "core/common/udp/udp_single_socket_provider.h"

namespace vemo {

namespace {

constexpr std::uint32_t max_handler_maps = 255;
constexpr int send_buffer_bytes = 512 * 1024;
constexpr std::size_t batched_receive_datagrams = 8;

}  // namespace

UDPNetwork::UDPNetwork(io_context& io_service, options settings)
    : m_io_service(io_service), m_options(std::move(settings))
{
    m_accept_handlers.store(std::move(m_options.accept_handlers));
    if (m_options.map_count <= max_handler_maps) {
        m_maps.resize(m_options.map_count);
        for (auto& map : m_maps) map = std::make_unique<handlers_map>();
    }
    VEMO_LOG(info, general) << "UDPNetwork::UDPNetwork - this=" << this << " objects=" << m_live.count();
}

UDPNetwork::~UDPNetwork()
{
    VEMO_LOG(debug, general) << "UDPNetwork::~UDPNetwork - stopping - this=" << this;
    if (!m_options.post_close) UDPNetwork::stop();
    VEMO_LOG(info, general) << "UDPNetwork::~UDPNetwork done - this=" << this
                            << " objects=" << m_live.others();
}

std::vector<bool> UDPNetwork::start(const std::vector<udp_bind_record>& records, bool nofrag)
{
    std::vector<bool> opened(records.size());
    VEMO_LOG(debug, general) << "UDPNetwork::start - this=" << this;

    const std::lock_guard lock(m_lifecycle_mutex);
    if (!m_finished) {
        VEMO_LOG(error, general) << "UDPNetwork::start - already started this=" << this;
        return opened;
    }
    close_sockets();

    socket_set::providers sockets;
    m_open_error = {};
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto provider = open_socket(records[i], nofrag);
        opened[i] = provider != nullptr;
        if (provider) sockets.push_back(std::move(provider));
    }
    m_sockets.assign(sockets, records);
    m_finished = sockets.empty();
    start_receiving(sockets);
    return opened;
}

bool UDPNetwork::start_on_port(const udp_bind_record& record, bool nofrag)
{
    return start({record}, nofrag).front();
}

error_code UDPNetwork::open_error() const
{
    const std::lock_guard lock(m_lifecycle_mutex);
    return m_open_error;
}

std::vector<bool> UDPNetwork::start_on_ports_with_device(const udp_bind_record& common,
                                                         const std::vector<std::uint16_t>& ports, bool nofrag)
{
    std::vector<udp_bind_record> records(ports.size(), common);
    for (std::size_t i = 0; i < ports.size(); ++i) records[i].local_port = ports[i];
    return start(records, nofrag);
}

std::vector<bool> UDPNetwork::start_on_ports(const udp_bind_record& common,
                                             const std::vector<std::pair<std::uint16_t, std::string>>& locals,
                                             bool nofrag)
{
    std::vector<udp_bind_record> records;
    for (const auto& [port, address] : locals)
        records.push_back(
            {.remote_ip = common.remote_ip, .local_port = port, .local_ip = address, .tos = common.tos});
    return start(records, nofrag);
}

socket_settings UDPNetwork::settings_for(const udp_bind_record& record, bool nofrag) const
{
    const std::lock_guard lock(m_settings_mutex);
    return {.remote_ip = record.remote_ip,
            .local_port = record.local_port,
            .local_ip = record.local_ip,
            .multicast = m_settings.multicast,
            .ttl = m_settings.ttl,
            .receive_buffer_size = m_options.receive_buffer_size,
            .send_buffer_size = send_buffer_bytes,
            .nofrag = nofrag,
            .device = record.device,
            .tos = record.tos != 0 ? record.tos : m_settings.default_tos};
}

std::shared_ptr<UDPSocketProvider> UDPNetwork::open_socket(const udp_bind_record& record, bool nofrag)
{
    std::shared_ptr<UDPSocketProvider> provider;
    if (m_options.shared_sockets)
        provider = std::make_shared<UDPSharedSocketProvider>(m_io_service);
    else
        provider = std::make_shared<UDPSingleSocketProvider>(m_io_service);

    if (!provider->Create(settings_for(record, nofrag))) {
        m_open_error = provider->open_error();
        VEMO_LOG(error, general) << "UDPNetwork::start - socket creation failed; port=" << record.local_port
                                 << " this=" << this;
        return nullptr;
    }
    VEMO_LOG(info, general) << "UDPNetwork::start - socket created. pending 1 reads; this=" << this;
    return provider;
}

void UDPNetwork::start_receiving(const socket_set::providers& sockets)
{
    const datagram_batch::options batch{.capacity = m_options.batched_receive ? batched_receive_datagrams : 1,
                                        .headroom = m_options.receive_headroom,
                                        .kernel_time = m_options.batched_receive};
    int index = 0;
    for (const auto& provider : sockets)
        std::make_shared<receive_loop>(m_io_service, shared_from_this(), provider->get_socket_ptr(), index++,
                                       batch)
            ->start();
}

void UDPNetwork::stop()
{
    VEMO_LOG(info, general) << "UDPNetwork::stop - this=" << this;
    {
        const std::lock_guard lock(m_lifecycle_mutex);
        m_finished = true;  // First, so that no new send holds up the closing.
        close_sockets();
    }
    VEMO_LOG(debug, general) << "UDPNetwork::stop - socket closed - this=" << this;

    m_accept_handlers.store(nullptr);
    VEMO_LOG(debug, general) << "UDPNetwork::stop - acceptHandlers reset - this=" << this;

    for (const auto& map : m_maps) map->clear();
    m_single.clear();
}

void UDPNetwork::close_sockets()
{
    for (const auto& provider : m_sockets.take_all()) {
        if (m_options.post_close)
            asio::post(m_io_service, [provider] { provider->release(); });
        else
            provider->release();
    }
}

UDPNetwork::mutable_settings UDPNetwork::current_settings() const
{
    const std::lock_guard lock(m_settings_mutex);
    return m_settings;
}

bool UDPNetwork::set_ttl_and_tos(std::uint16_t ttl, bool multicast, std::uint8_t tos)
{
    const std::lock_guard lock(m_settings_mutex);
    m_settings.ttl = ttl;
    m_settings.multicast = multicast;
    m_settings.default_tos = tos;
    return true;
}

void UDPNetwork::set_dtls_verification(bool verify, std::string expected_host)
{
    const std::lock_guard lock(m_settings_mutex);
    m_settings.dtls_verify = verify;
    m_settings.dtls_expected_host = std::move(expected_host);
}

void UDPNetwork::set_dtls_ciphers(std::string ciphers)
{
    const std::lock_guard lock(m_settings_mutex);
    m_settings.dtls_ciphers = std::move(ciphers);
}

void UDPNetwork::set_dtls_server(dtls_server_settings settings)
{
    const std::lock_guard lock(m_settings_mutex);
    m_settings.dtls_server = std::move(settings);
    m_dtls_server = true;
}

void UDPNetwork::set_name_pairs(name_pairs users)
{
    const std::lock_guard lock(m_settings_mutex);
    m_settings.srp_users = std::move(users);
}

std::uint16_t UDPNetwork::getPort(int socket_index) const
{
    const bool finished = m_finished;
    if (const auto provider = m_sockets.find(socket_index); provider && !finished)
        return provider->local_port();

    VEMO_LOG(warning, data_path) << "UDPNetwork::getPort index out of range. finished=" << finished
                                 << " index=" << socket_index << " size=" << m_sockets.size()
                                 << " this=" << this;
    return 0;
}

udp_bind_record UDPNetwork::bind_record(const char* caller, int index) const
{
    const bool finished = m_finished;
    if (auto record = m_sockets.record(index); record && !finished) return std::move(*record);

    VEMO_LOG(warning, data_path) << "UDPNetwork::" << caller << " - index out of range. finished=" << finished
                                 << " index=" << index << " size=" << m_sockets.record_count()
                                 << " this=" << this;
    return {};
}

std::string UDPNetwork::get_local_device(int record_index) const
{
    return bind_record("get_local_device", record_index).device;
}

std::string UDPNetwork::get_local_interface(int record_index) const
{
    return bind_record("get_local_interface", record_index).local_ip;
}

std::uint16_t UDPNetwork::get_local_port(int record_index) const
{
    return bind_record("get_local_port", record_index).local_port;
}

std::int32_t UDPNetwork::get_custom_mtu(int record_index) const
{
    return bind_record("get_custom_mtu", record_index).custom_mtu;
}

std::int32_t UDPNetwork::get_custom_mtu_filling_time(int record_index) const
{
    return bind_record("get_custom_mtu_filling_time", record_index).custom_mtu_filling_time;
}

int UDPNetwork::get_socket() const
{
    const auto provider = m_sockets.find(0);
    return provider ? provider->get_socket().descriptor() : -1;
}

error_code UDPNetwork::enable_broadcast()
{
    return m_sockets.enable_broadcast(0);
}

buffer_handle UDPNetwork::get_buffer()
{
    auto buffer = get_receive_buffer();
    return buffer ? buffer : buffer_handle::allocate(m_options.buffer_size);
}

buffer_handle UDPNetwork::get_receive_buffer()
{
    return m_options.pool ? m_options.pool->GetBuffer() : buffer_handle::allocate(m_options.buffer_size);
}

}  // namespace vemo
