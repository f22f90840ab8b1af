// A server that does what the input says, in place of a sink's network. It has no socket.
//
// It fills in what no search could guess, such as the stream id and the number of the request in hand, and
// leaves everything else to the input.
#pragma once

#include "core/common/udp/udp_network.h"
#include "fuzz/target.h"
#include "support/rig/crypto.h"
#include "support/rig/messages.h"

namespace vemo::fuzz {

class scripted_server final : public UDPNetwork {
public:
    enum class step {
        datagram,   ///< Any bytes at all.
        packet,     ///< A type, and what follows the header.
        request,    ///< A control kind and a message.
        reply,      ///< A message that answers the sender's last request.
        agree_key,  ///< A genuine answer to the key exchange.
        report,     ///< A keep-alive whose counters follow from the last one's.
        count
    };

    /// The bits of the byte behind each step.
    enum route : std::uint8_t { plain = 0, encrypted = 1, wrapped = 2, from_peer = 4 };

    explicit scripted_server(io_context& io) : UDPNetwork(io, {}) {}

    void play(input& script);

    std::vector<bool> start(const std::vector<udp_bind_record>& records, bool nofrag) override;
    void addHandler(const udp_endpoint& endpoint, std::shared_ptr<udp_receive_handler> handler,
                    const srp_credentials& srp) override;
    bool send(const udp_endpoint& endpoint, int socket_index, byte_ranges ranges, bool dtls) override;

    /// Every send fails while this is set.
    bool full = false;

private:
    void send_control(std::uint16_t kind, std::uint32_t sequence, byte_view message);
    void send_reply(byte_view message);
    void agree_key();
    void send_report(input& script);
    void send_packet(const bytes& packet);

    udp_endpoint m_address;
    std::uint8_t m_route = plain;
    std::uint16_t m_stream_id = 0;
    std::uint32_t m_sequence = 0;
    bytes m_last_request;
    std::optional<rig::packet_cipher> m_cipher;
    rig::report m_report;
};

}  // namespace vemo::fuzz
