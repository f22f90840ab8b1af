#pragma once

#include "core/common/udp/udp_network.h"

namespace vemo {

class worker_thread;

/// The functions through which a host carries a stream's datagrams itself.
struct host_transport {
    /// Writes one datagram into `data` and its sender, a `sockaddr_in`, into `from`. Returns its length,
    /// 0 when nothing is waiting, or a negative value for an error.
    std::int32_t (*read)(void* context, void* data, std::uint32_t capacity, void* from,
                         void* value) = nullptr;
    /// Sends one datagram to `to`, a `sockaddr_in` or `sockaddr_in6`. Returns `size` when it succeeded.
    std::int32_t (*send)(void* context, const void* data, std::int32_t size, const void* to,
                         void* value) = nullptr;
    void* read_value = nullptr;
    void* send_value = nullptr;
    void* context = nullptr;
};

/// The network of a stream whose host carries the datagrams. It has no socket and no DTLS: the worker polls
/// the host's read function in each round, and every thread that sends calls the host's send function.
///
/// The worker must outlive it; the worker's job keeps it alive until the worker drops its jobs. The host is
/// called with no lock of the network held. Otherwise threads and locks are those of `UDPNetwork`.
class UDPNetworkExternal final : public UDPNetwork {
public:
    UDPNetworkExternal(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool,
                       const host_transport& host);
    ~UDPNetworkExternal() override;

    std::vector<bool> start(const std::vector<udp_bind_record>& records, bool nofrag = false) override;
    /// Throws away what the host has queued from before, and then starts the polling.
    void attach_to_worker() override;
    void stop() override;

    /// The handler gets everything that the host reads, from whichever sender.
    void set_receive_handler(std::shared_ptr<udp_receive_handler> handler);
    void addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                    const srp_credentials& srp = {}) override;
    void removeHandler(const udp_endpoint& endpoint) override;

    /// A datagram that would have to be encrypted is refused.
    bool send(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges, bool dtls) override;
    bool simple_async_send(const udp_endpoint& endpoint, int socket_index, const buffer_handle& buffer,
                           std::size_t skip = 0) override;

    /// The worker's job: delivers at most a hundred waiting datagrams and returns their number.
    int simple_receive();

    std::uint16_t getPort(int /*socket_index*/) const override { return 0; }
    std::string get_local_device(int /*record_index*/) const override { return {}; }
    std::string get_local_interface(int /*record_index*/) const override { return {}; }
    std::uint16_t get_local_port(int /*record_index*/) const override { return 0; }
    bool get_external_context() const override { return true; }

private:
    bool receive_one();
    void report_read_error(std::int32_t result, const udp_endpoint& sender) const;
    std::int32_t read_from_host(byte_span area, udp_endpoint& sender) const;
    bool send_to_host(const udp_endpoint& endpoint, byte_view datagram) const;
    buffer_handle take_pending_buffer();
    void keep_pending_buffer(buffer_handle buffer);

    worker_thread& m_worker;
    const host_transport m_host;
    handler_slot m_receive_handler;
    std::atomic<std::uint64_t> m_attachment{0};  // Names the one job that polls.

    std::mutex m_pending_mutex;
    buffer_handle m_pending_buffer;  // What the next read fills.
};

}  // namespace vemo
