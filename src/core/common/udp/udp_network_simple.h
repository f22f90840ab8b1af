#pragma once

#include "core/common/udp/udp_network.h"

namespace vemo {

class worker_thread;

/// The network of a file upload: one remote endpoint and one handler, and a socket that the worker polls in
/// each round, sixteen datagrams to a system call.
///
/// The worker must outlive it; the worker's job keeps it alive until the worker drops its jobs. Otherwise
/// ownership, threads and locks are those of `UDPNetwork`.
class UDPNetworkSimple final : public UDPNetwork {
public:
    enum class dtls_mode { attempt, off };

    UDPNetworkSimple(worker_thread& worker, std::shared_ptr<chunked_buffer_pool> pool,
                     dtls_mode dtls = dtls_mode::attempt);
    ~UDPNetworkSimple() override;

    /// Runs only when every socket opens; it tries none after the first failure. Fragmentation stays allowed.
    std::vector<bool> start(const std::vector<udp_bind_record>& records, bool nofrag = false) override;
    void attach_to_worker() override;

    /// Unless DTLS is off, the client's first flight has been sent when this returns.
    void addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                    const srp_credentials& srp = {}) override;
    void removeHandler(const udp_endpoint& endpoint) override;

    bool simple_async_send(const udp_endpoint& endpoint, int socket_index, const buffer_handle& buffer,
                           std::size_t skip = 0) override;

    /// The worker's job: delivers about a hundred waiting datagrams at most and returns their number.
    int receive(int socket_index);

    void dtls_handshake_complete(const dtls_peer_context& peer,
                                 const certificate_details& certificate) override;

private:
    int receive_multi(int socket_index, error_code& error);
    void report_receive_error(int socket_index, const error_code& error);
    void deliver(const received_datagram& datagram) override { deliver_without_table(datagram); }

    worker_thread& m_worker;
    const dtls_mode m_dtls;
    datagram_batch m_batch;  // The worker's thread only.
};

}  // namespace vemo
