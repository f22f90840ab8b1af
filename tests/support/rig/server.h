// The receiver's protocol, without a socket or a thread: it answers senders' requests, opens their sessions
// and routes their datagrams. Owned by the receiver; every call is made under its mutex.
#pragma once

#include "support/rig/session.h"

namespace vemo::rig {

class server {
public:
    /// The options are read as they are at each moment, and must outlive the server.
    server(const receiver_options& options, udp_socket::handler transmit);

    void on_datagram(const endpoint& from, byte_view datagram, time_point now);
    void tick(time_point now, bool probe_tail);
    /// Forgets every peer, key and session. The recording stays.
    void restart();

    /// The newest session that has not ended, or null.
    session* newest_session() const { return m_sessions.empty() ? nullptr : m_sessions.back().get(); }
    /// The peer at an endpoint, or null.
    peer* find_peer(const endpoint& address);
    const recording& recorded() const { return m_recording; }

private:
    peer& peer_at(const endpoint& address);
    void on_plain_datagram(peer& from, byte_view datagram, time_point now);
    void on_control(peer& from, control_channel& channel, byte_view datagram, time_point now);
    void note_after_end(peer& from, std::size_t size, time_point now);
    bytes answer(peer& from, const control_message& request, time_point now);
    bytes exchange_key(peer& from, const control_message& request);
    bytes connect(peer& from, const control_message& message, time_point now);
    void offer_what_is_kept(const connect_request& request, upload_reply& reply);
    void open_session(peer& from, const connect_request& request, const connect_reply& reply,
                      bytes agreed_key, time_point now);
    void open_p2p_session(peer& from, time_point now);
    /// The earlier sessions of this stream from this host, which a new one may continue.
    std::vector<const session_record*> earlier_sessions(const peer& from,
                                                        const connect_request& request) const;
    session::context new_context(peer& from, const connect_request& request, time_point now);
    void detach(peer& from);
    void remove_ended_sessions();

    const receiver_options& m_options;
    udp_socket::handler m_transmit;
    std::optional<dtls_context> m_dtls;
    recording m_recording;
    std::map<endpoint, peer> m_peers;
    std::vector<std::unique_ptr<session>> m_sessions;
    std::uint32_t m_next_ssrc = 0x00a51230;
};

}  // namespace vemo::rig
