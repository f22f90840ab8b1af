#pragma once

#include "core/common/protocol/connect_messages.h"
#include "core/common/protocol/rtmp_info.h"
#include "sinks/push/push_sink_base.h"
#include "sinks/push/session_keys.h"

#include <vector>

namespace vemo {

class P2PSendRecv;
struct limiter_options;

/// The session that sends one live stream to one server. It connects in up to three steps (port test, key
/// exchange, connect request), follows redirects, makes the limiter and passes its decisions on to the
/// encoder and the FEC, and can divert the media to a peer that the server names.
///
/// Ownership, threads and locks are those of `network_sink`.
class push_sink_2 : public push_sink_base {
public:
    /// The bits of a full media payload, by which a packet rate becomes a bitrate.
    static constexpr std::uint64_t bits_per_packet = 1316 * 8;
    /// A packet has three bits for the index of its stream.
    static constexpr int max_multiplexed_streams = 8;

    /// What the server said about itself, kept for the owner.
    struct server_info {
        std::string text{};
        std::uint8_t value_low = 0;
        std::uint32_t value_high = 0;  ///< 24 bits.
    };

    push_sink_2(io_context& io_service, push_options settings);
    ~push_sink_2() override;

    using push_sink_base::start;
    bool start(push_start_options settings) override;

    /// False until the session is connected.
    bool send_data(const buffer_handle& data, const buffer_handle& extra, const packet_info& info) override;
    std::optional<int> add_multiplexed_stream(const std::string& name, const rtmp_info* rtmp) override;

    /// Every later connect request asks for this RTMP output.
    virtual void set_rtmp_info(const rtmp_info& rtmp);
    bool set_source_encryption(std::uint64_t source_ssrc, byte_view key) override;
    /// Also makes the limiter anew, or drops it.
    void set_fec_config(const fec_settings& fec);
    fec_settings get_fec_config() const;

    /// A push session offers no multicast output.
    bool configure_multicast(const multicast_target&) override { return false; }
    bool stop_multicast() override { return false; }
    multicast_mode get_multicast_mode() const override { return multicast_mode::configured; }

    /// Empty until the session is connected.
    std::string get_connected_text() const override;
    server_info get_server_info() const;
    std::string get_server_host() const override;
    host_port get_server_host_port() const override;
    /// The fixed local port.
    std::uint16_t get_flow_value() const override;
    std::string get_local_text() const override;
    std::string get_local_text_2() const override;
    /// False while the media go to a peer, because that path has no DTLS.
    bool is_dtls_active() const override;

    buffer_handle on_nelt_message(const buffer_handle& packet) override;
    void on_nelt_reply(const buffer_handle& packet) override;
    void on_dtls_report_status(dtls_report_code status, bool turned_off) override;

protected:
    // Everything here needs the sink mutex held.

    /// `start` for a caller that has to decide and start in one step. The lock is released while the server
    /// is resolved, and on return; a stop in between makes the start fail.
    bool start_session(sink_lock& lock, push_start_options settings);
    /// The first step of starting, on its own: takes the settings over and does nothing with them.
    void store_settings(push_start_options settings);
    /// Also stops the network. Always true.
    bool stop_locked() override;

    message_id connect_message_id() const override;
    /// Counts the session among the users of its host name, once.
    void register_host();

    /// Re-keys a packet as the session's keys demand; `own_copy` says that nobody else sees it. Empty when it
    /// must not be sent.
    buffer_handle rekey_for_session(const buffer_handle& packet, bool own_copy);
    bool send_packet_pair(const buffer_handle& first, const buffer_handle& second) override;
    bool send_packet_list(const fragment_list& packet) override;

    /// Whether `start` makes a limiter.
    virtual bool needs_limiter() const;
    void init_limiter();
    /// 0 without encoder control.
    std::uint32_t encoder_max_bitrate() const;
    void drop_limiter() override;
    void on_limit_updated(std::uint64_t bitrate, int& overhead, bool had_drops) override;
    /// Tells the encoder its share of `bitrate`, unless it knows already and `force` is false.
    void encoder_feedback(std::uint64_t bitrate, bool force);
    void set_flow_param(std::int32_t bitrate) override { m_padding_bitrate = bitrate; }

    const push_options m_options;   ///< Without the listener.
    push_start_options m_settings;  ///< As the server has changed them; a restart starts with these.
    std::optional<rtmp_info> m_rtmp;
    server_info m_server_info;

    // How the limiter is made. A bonded link sets these.
    bool m_encoder_driven = false;
    bool m_irregular = false;
    bool m_low_rate = false;

    std::uint64_t m_last_encoder_target = 0;
    std::optional<std::uint64_t>
        m_saved_limit;  ///< The last limit that a report led to; the next one's start.

private:
    /// The direct path to a peer.
    struct p2p_path {
        explicit p2p_path(io_context& io) : broadcast_timer(io) {}

        udp_endpoint peer;
        std::shared_ptr<P2PSendRecv> channel;
        std::uint16_t broadcast_port = 0;  ///< 0 for no broadcast.
        bool connected = false;            ///< The peer has sent a keep-alive.
        timer broadcast_timer;
    };

    /// A step of connecting. It may release the lock.
    using connect_step = bool (push_sink_2::*)(sink_lock&);

    // push_sink_2.cpp
    bool begin_start(push_start_options settings);
    bool finish_start(sink_lock& lock, const udp_endpoint& server);
    bool bind_local_port(const udp_endpoint& server);
    void settle_timing();
    void restart_soon();
    void on_restart_timer(std::uint64_t attempt);
    void unregister_host();
    bool is_running() const;

    // push_sink_2_connect.cpp
    bool send_port_test(sink_lock& lock, bool silent);
    bool send_key_exchange(sink_lock& lock, bool silent);
    bool send_connect_msg(sink_lock& lock, bool notice, bool silent = false);
    push_source_2_request make_connect_request(bool notice);
    void post_step(connect_step step);
    bool connect_after_key_exchange(sink_lock& lock);
    bool continue_after_port_test(sink_lock& lock);
    void skip_key_exchange();

    // push_sink_2_replies.cpp
    void handle_port_test_reply(sink_lock& lock);
    void handle_key_exchange_reply(byte_view message);
    void handle_connect_reply(sink_lock& lock, byte_view message);
    void handle_redirect(sink_lock& lock, byte_view message);
    status_code accept_connection(const push_source_2_reply& reply, byte_view trailer);
    bool server_takes_mtu(const push_source_2_reply& reply) const;
    void adopt_server_settings(const push_source_2_reply& reply);
    bool agree_payload_key(byte_view server_public_key);

    // push_sink_2_messages.cpp
    buffer_handle get_reply_buffer(const char* message_name);
    buffer_handle answer_idle_keepalive(const nelt_msg_header& header);
    buffer_handle answer_p2p_target(byte_view message);
    buffer_handle answer_p2p_keepalive(sink_lock& lock, byte_view message);
    buffer_handle answer_max_limit(byte_view message);
    void handle_p2p_abort();

    // push_sink_2_p2p.cpp
    void configure_p2p_target(const std::string& host, std::uint16_t port, std::uint32_t ssrc,
                              const fec_settings& fec);
    void reconfigure_filter_for_peer(std::uint32_t ssrc, const fec_settings& fec);
    void arm_p2p_broadcast(std::chrono::milliseconds delay);
    void p2p_broadcast(const error_code& error);
    void stop_p2p();

    // push_sink_2_rate.cpp
    void settle_adaptive_fec();
    void adopt_fec(const fec_settings& fec);
    limiter_options make_limiter_options() const;
    void load_policy(limiter& rate) const;
    void adapt_fec(int& overhead);

    // push_sink_2_data.cpp
    buffer_handle copy_for_flow_id(const buffer_handle& packet) const;
    void configure_source_encryption(byte_view key);

    /// Counts starts and stops, so that a job or a timer can tell that its attempt is over.
    std::uint64_t m_attempt = 0;
    session_keys m_keys;
    bool m_host_registered = false;
    bool m_suppress_ready = false;  ///< The listener knows that the stream is up, and not that it reconnects.
    int m_redirects = 0;            ///< Since the last accepted connection.
    timer m_restart_timer;
    p2p_path m_p2p;
    std::vector<std::string> m_stream_names;  ///< Of a multiplexed session, by index.
    std::shared_ptr<TcpForward> m_tcp_forward;

    live_counter<push_sink_2> m_live{"push_sink_2"};
};

}  // namespace vemo
