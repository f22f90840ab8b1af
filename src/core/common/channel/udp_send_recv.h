#pragma once

#include "core/common/channel/sendrecv_logic.h"
#include "core/common/runtime/live_counter.h"
#include "core/common/udp/published_endpoint.h"
#include "core/common/udp/udp_receive_handler.h"

namespace vemo {

class UDPNetwork;

/// The control channel to one server over a `UDPNetwork`. It is that endpoint's receive handler, drops
/// datagrams of other streams, and knows whether DTLS protects the flow.
///
/// The sink owns it, and the network holds it from `start` to `stop`. The network's calls come on the worker
/// thread; any thread may make the others. Once the network is gone, sends and queries answer false, 0 or -1.
class UDPSendRecv final : public sendrecv_logic, public udp_receive_handler {
public:
    struct options {
        int socket_index = 0;
        bool serialize_receive = false;
        bool autodtls = true;  ///< The network offers the server a DTLS session when the channel starts.
    };

    UDPSendRecv(io_context& io, std::weak_ptr<UDPNetwork> network, const udp_endpoint& remote,
                const options& settings);
    ~UDPSendRecv() override;

    /// Starts, and registers with the network.
    bool start(std::shared_ptr<nelt_message_handler> owner) override
    {
        return start(std::move(owner), false);
    }
    bool start(std::shared_ptr<nelt_message_handler> owner, bool skip_registration);
    bool stop() override;

    /// True after a successful handshake, and always on a network that sends nothing without DTLS.
    bool dtls_enabled() const override;
    certificate_details get_certificate_details() const override;

    udp_endpoint get_remote_endpoint() const override;

    /// Moves the channel and its registration to another endpoint.
    void set_remote_address(const udp_endpoint& remote);

    std::uint16_t get_local_port() const;
    int get_native_socket() const;
    bool is_external_context() const;

    bool handleReceive(const error_code& error, std::size_t size, buffer_handle packet, int socket_index,
                       const udp_endpoint& sender, receive_time time) override;
    void notify_owner() override;
    void report_send_failure() override;
    void dtls_report_status(dtls_report_code status, const certificate_details& details) override;
    bool autodtls() const override { return m_options.autodtls; }

private:
    bool send_packet(const buffer_handle& first, const buffer_handle& second,
                     const buffer_handle& third) override;
    bool send_packet(const fragment_list& packet) override;

    bool uses_dtls(const UDPNetwork& network) const;
    void register_with(UDPNetwork& network);

    const std::weak_ptr<UDPNetwork> m_network;
    const options m_options;
    live_counter<UDPSendRecv> m_live{"UDPSendRecv"};
    std::atomic<bool> m_dtls = false;

    /// Read for every datagram without a lock; replaced under the mutex.
    published_endpoint m_remote;
    mutable std::mutex m_peer_mutex;  ///< Guards the details, and orders the replacements of the endpoint.
    certificate_details m_certificate_details;
};

}  // namespace vemo
