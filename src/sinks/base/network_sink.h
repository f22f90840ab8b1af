#pragma once

#include "core/common/protocol/control_packet.h"
#include "core/common/protocol/fec_settings.h"
#include "core/common/protocol/keep_alive.h"
#include "core/common/protocol/nelt_message_handler.h"
#include "core/common/protocol/send_filter_handler.h"
#include "core/common/protocol/stream_info.h"
#include "core/common/protocol/version_info.h"
#include "core/common/runtime/always_inline.h"
#include "core/common/runtime/asio.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "sinks/base/data_sink.h"
#include "sinks/base/payload_recrypter.h"
#include "sinks/base/pid_stats.h"
#include "sinks/base/pts_filter.h"
#include "sinks/base/report_tracker.h"
#include "sinks/base/rtt_meter.h"

namespace vemo {

class limiter;
class packet_accumulator;
class qos_send_filter;
class sendrecv_logic;
class ts_compressor;
struct limiter_report;
struct source_header;

/// The base of every sink that carries a stream to a server under the control protocol. It has the send path
/// (checks, send filter, limiter, control channel), answers the server's messages and reports, and watches
/// the connection. A derived class connects: it installs a channel with `init_network`, and when the server
/// has accepted it calls `init_qos` and `source_ready` and sets the state to connected.
///
/// Ownership and locks are those of `data_sink`; the channel, timers and posted jobs hold the sink too. Media
/// is sent on the owner's thread, and all that is received runs on the worker. Both do their work under the
/// sink mutex, so the filter, the limiter and the timers need no lock of their own.
class network_sink : public data_sink, public nelt_message_handler, public qos_packet_sender {
public:
    /// The event flags that the receiver's reports raise.
    static constexpr unsigned flag_stalled = 1;
    static constexpr unsigned flag_over_rate = 2;
    static constexpr unsigned flag_losing = 3;

    static constexpr std::size_t max_custom_message_size = 1400;

    struct options {
        identity who{};
        /// Protocol 1: no round trip is measured, and a push session connects without a key exchange.
        bool untimed = false;
        /// The stream is encrypted. Media headers then get buffers of their own, and packets may be copied.
        bool header_pool = false;
        bool count_pids = false;  ///< Keeps per-PID statistics of the packets that come with a raw payload.
        std::uint32_t mtu = 1500;
        byte_counters counters{};
    };

    ~network_sink() override;

    int kind() const override { return network_kind; }

    /// Arms the watchdog. False when the sink already runs.
    bool start() override;
    /// False when the sink was not running. It can be started again, with a new listener.
    bool stop() override;
    bool disconnect(status_code reason) override;
    /// Disconnects and fails on the worker thread. Any thread may call it, under any lock.
    void async_disconnect(status_code error);
    /// Ends the session with the status it has, once, and tells the listener unless `quiet`.
    void network_failure(bool quiet = false);

    /// True also for a packet that is dropped on purpose: paused, from another source, or filtered out.
    bool send_data(const buffer_handle& data, const buffer_handle& extra, const packet_info& info) override;
    bool send_custom_message(std::uint32_t value, byte_view data, std::uint32_t tag) override;

    void set_certificate_verification(bool verify) { m_ignore_cert = !verify; }
    void set_byte_counters(const byte_counters& counters) override;
    bool set_stream_text(const std::string& stream) override;
    void set_local_info(std::uint16_t remote_port, const std::string& text, const std::string& text_2);
    void set_limiter_flag() override;
    void update_limiter_flag(bool locked) override;

    bool configure_multicast(const multicast_target& target) override;
    bool stop_multicast() override;
    multicast_mode get_multicast_mode() const override;
    /// As `get_multicast_mode`, but `receiving` once the server has reported a packet.
    multicast_mode multicast_state() const;

    /// Drops packets until the first key frame, but for no longer than 10 s from the sink's construction.
    void set_start_filter(pts_start_filter filter);
    /// Ends the stream before the first picture at or past this PTS.
    void set_end_pts(std::uint64_t pts);

    /// From the next start on, gathers payloads into datagrams for this MTU, holding none longer than
    /// `delay_ms`. Encrypted streams cannot be gathered.
    void set_accumulation(std::uint32_t mtu, std::int32_t delay_ms);
    bool has_accumulator() const override;
    bool flush_accumulator_if_due() override;

    bool get_stats(sink_statistics& stats) const override;
    bool get_network_stats(receiver_statistics& stats) const override;
    /// No result without a limiter.
    std::optional<limiter_info> get_limiter_info() const;
    std::int64_t get_uptime_seconds() const override;
    std::uint16_t get_latency() const override;
    std::uint32_t get_ssrc() const override;
    host_port get_server_address() const override;
    remote_endpoint_info get_remote_endpoint() const override;
    std::uint16_t get_flow_value() const override;
    std::string get_local_text() const override;
    std::string get_local_text_2() const override;
    bool is_dtls_active() const override;
    certificate_details get_certificate_details() const override;

    // The control channel calls these on the worker thread, with the sink mutex free.
    void on_activity(const buffer_handle& packet) override;
    buffer_handle on_nelt_message(const buffer_handle& packet) override;
    void on_nelt_reply(const buffer_handle& packet) override;
    void on_send_failed(const buffer_handle& request, send_failure reason) override;
    void on_dtls_report_status(dtls_report_code status, bool turned_off) override;

protected:
    network_sink(io_context& io_service, options settings);

    // These need the sink mutex free.

    /// Ends the session with this status, once, and tells the listener.
    void fail(status_code reason);
    virtual void disconnect_and_fail(status_code reason);
    /// The watchdog's completion.
    virtual void check_connection_status(const error_code& result);

    // These need no lock.

    /// A buffer for a control packet, or an empty handle when all are in use.
    buffer_handle get_buffer() { return m_pool.GetBuffer(); }
    /// The same, holding the message. Empty also when the message does not fit.
    template <class... Records>
    buffer_handle make_message(const Records&... records)
    {
        buffer_handle packet = get_buffer();
        return write_message(packet, records...) ? packet : buffer_handle{};
    }
    /// The header of a received control packet; no result when the message is too short to have one.
    static std::optional<nelt_msg_header> read_request_header(const buffer_handle& packet);
    static std::optional<reply_header> read_reply_header(const buffer_handle& packet);
    /// Where the payload starts behind the 12-byte media header of a packet in one or two buffers.
    static std::uint8_t* payload_after_header(const buffer_handle& first, const buffer_handle& second);

    // Everything from here on needs the sink mutex held.

    bool start_locked();
    /// Leaves the listener alone, so that a session can stop itself in order to start again.
    virtual bool stop_locked();
    /// As `fail`, and releases the lock. With `quiet` the listener is not told.
    void fail(sink_lock& lock, status_code reason, bool quiet = false, std::string detail = {});
    void arm_watchdog(std::chrono::milliseconds delay);

    /// Installs the control channel and starts it. False when there is one already.
    virtual bool init_network(std::shared_ptr<sendrecv_logic> channel);
    /// Makes the send filter. False when there is one already, or, with the status set, when the latency
    /// would need too large a store.
    virtual bool init_qos(std::uint32_t ssrc, const session_timing& timing);
    virtual void make_send_filter();
    /// Starts the send filter. `bitrate` is the encoder's maximum, or 0.
    virtual bool source_ready(std::uint32_t max_packet_rate, std::uint64_t source_ssrc, char fec_type,
                              std::uint32_t bitrate);

    /// False without a channel. A request whose first send fails is still kept and resent.
    virtual bool send_control(buffer_handle packet, control_kind kind);
    /// Sends V2_DISCONNECT with the sink's status. False when the buffers run out.
    bool send_disconnects();
    /// Sends a last notice five times, since nobody will be there to repeat it. False when the buffers run
    /// out.
    template <class Message>
    bool send_farewell(const Message& message)
    {
        for (int copy = 0; m_send_recv && copy < farewell_copies; ++copy) {
            buffer_handle packet = make_message(message);
            if (!packet) return false;
            send_control(std::move(packet), control_kind::notice);
        }
        return true;
    }

    /// `send_data` for a caller that holds the lock. The start filter releases it for a moment.
    bool send_data_locked(sink_lock& lock, const buffer_handle& data, const buffer_handle& extra,
                          const packet_info& info);
    send_result send_qos_packet(const buffer_handle& header, const buffer_handle& payload, bool resend,
                                const send_options& sending) override;
    send_result send_qos_packet(const fragment_list& packet, bool resend,
                                const send_options& sending) override;
    /// The way to the wire. Either buffer may be empty.
    virtual bool send_packet_pair(const buffer_handle& first, const buffer_handle& second);
    virtual bool send_packet_list(const fragment_list& packet);
    /// Re-keys a packet with `m_recrypter`. Empty on failure; a missing source key also ends the session.
    buffer_handle recrypt_packet(const buffer_handle& packet, bool in_place);
    void count_sent_bytes(std::size_t bytes);
    /// The limiter's flow id, which the receiver echoes; 0 without a limiter.
    std::uint8_t flow_id() const;

    /// Takes a receiver report into the statistics, the limiter and the filter, and fills the reply.
    void handle_keepalive(const keep_alive_2_msg& message, keep_alive_2_reply& reply);
    /// `report` comes with the receiver's side; this adds the sender's. Returns the flow id now in force.
    virtual std::uint8_t update_limiter(limiter& rate, limiter_report report, congestion_report& congestion);
    /// Reports have been missing for `keepalive_timeout`.
    virtual void decay_limiter(limiter& rate);
    virtual std::chrono::milliseconds keepalive_timeout() const { return 3500ms; }
    /// Copies the limiter's packet rates, if there is one, into the statistics.
    void read_packet_rates();
    /// Hands the server's cap to the limiter.
    void apply_max_limit(std::uint64_t limit, bool irregular);

    /// The encoder's bitrate has changed.
    virtual void set_flow_param(std::int32_t /*bitrate*/) {}
    /// The listener answered the start filter's key frame with this value.
    virtual void on_pts_filter_value(std::uint64_t /*value*/) {}
    /// True sends every resend that the limiter refuses, and not just every second one.
    virtual bool arq_congestion_override() const { return false; }

    io_context& m_io_service;
    const bool m_untimed;
    const bool m_flag_byte;  ///< See `options::header_pool`.
    std::atomic<bool> m_ignore_cert = false;

    // What a derived class sets before it connects.
    std::chrono::milliseconds m_timeout = 25s;  ///< The longest that the peer may stay silent.
    stream_info m_stream_info;
    fec_settings m_fec;
    std::uint32_t m_mtu;
    std::uint32_t m_accumulation_mtu = 0;  ///< The custom MTU; 0 for none.
    std::uint32_t m_max_packet_rate = 0;
    std::uint64_t m_source_ssrc = 0;
    std::int32_t m_padding_bitrate = 0;
    int m_arq_weight = 1;  ///< The limiter weight of a resend.
    std::uint16_t m_alt_port = 0;
    bool m_arq_enabled = true;
    bool m_allow_high = false;  ///< 20-bit sequence numbers may be used.
    bool m_short_stream_id = false;
    bool m_hold_fec = false;        ///< FEC packets are held back to pad the stream with.
    bool m_timestamp_flag = false;  ///< Media headers carry the time of sending.
    bool m_file_transfer = false;   ///< Data that the limiter refuses is held back, not sent anyway.

    // The session.
    bool m_stopped = true;
    std::shared_ptr<sendrecv_logic> m_send_recv;
    std::unique_ptr<qos_send_filter> m_send_filter;
    std::unique_ptr<limiter> m_limiter;
    bool m_limiter_idle = true;  ///< False while the limiter decays.
    payload_recrypter m_recrypter;
    udp_endpoint m_remote_endpoint;
    version_info m_remote_version;
    std::uint32_t m_ssrc = 0;
    std::uint16_t m_latency = 0;  ///< In ms.

    // Times in ms; 0 is never.
    std::int64_t m_connect_time = 0;
    std::int64_t m_last_activity = 0;
    std::int64_t m_last_keepalive = 0;

    sink_statistics m_stats;
    report_tracker m_reports;
    rtt_meter m_rtt;
    pid_stats m_pid_stats;
    std::uint32_t m_arq_packets = 0;  ///< Resends offered to the send path.
    std::uint32_t m_arq_sent = 0;     ///< Those of them that left.

private:
    static constexpr int farewell_copies = 5;

    /// A packet on its way from the send filter to the wire.
    struct outgoing_packet;

    /// A packet of the source, as `send_data` takes it.
    struct source_packet {
        buffer_handle data;
        buffer_handle extra;
    };

    // network_sink.cpp
    void end_session(sink_lock& lock, bool quiet);
    void choose_byte_counter();
    bool may_use_high_mode() const;
    void decay_if_overdue(std::int64_t now, std::int64_t activity_age, std::int64_t keepalive_age);

    // network_sink_send.cpp
    bool submit(const buffer_handle& data, const buffer_handle& extra, const packet_info& info);
    bool passes_sync_gate(const source_header& header, std::uint32_t sequence);
    template <class Transmit>
    VEMO_ALWAYS_INLINE send_result send_through_limiter(const outgoing_packet& packet,
                                                        const send_options& sending, Transmit transmit);
    void stamp_flow(const outgoing_packet& packet) const;
    bool admit(const outgoing_packet& packet);
    int limiter_weight(const outgoing_packet& packet);
    void note_timestamp(const outgoing_packet& packet, const send_options& sending);

    // network_sink_filters.cpp
    source_packet filter_by_pts(sink_lock& lock, const source_packet& packet, std::uint32_t sequence);
    source_packet end_stream(const source_packet& packet, byte_view payload, const pts_scan& scan,
                             std::uint32_t sequence);
    void begin_stream(sink_lock& lock, const pts_scan& scan, std::uint32_t sequence);
    buffer_handle raw_payload(const source_packet& packet);
    ts_compressor& compressor();
    void setup_accumulator();
    bool accumulate(const source_packet& packet, std::uint32_t sequence, std::uint32_t timestamp);
    void send_accumulated_buffer(std::uint8_t flags, const fragment_list& payload, std::uint32_t sequence,
                                 std::uint32_t timestamp);

    // network_sink_control.cpp
    buffer_handle answer_pause();
    buffer_handle answer_resume();
    buffer_handle answer_multicast_stop();
    buffer_handle answer_migrate(byte_view message);
    buffer_handle answer_max_limit(byte_view message);
    void handle_multicast_status(byte_view message);
    void handle_disconnect(byte_view message);
    void handle_stop_on_drop(byte_view message);
    bool send_multicast_target(const multicast_target& target);

    // network_sink_reports.cpp
    buffer_handle answer_keepalive(byte_view message);
    report_tracker::interval read_send_statistics(std::int64_t now);
    void raise_flags(const report_tracker::conditions& conditions, std::int64_t now);
    int measure_rtt(std::uint32_t echoed_time);

    const bool m_pid_stats_enabled;
    chunked_buffer_pool m_pool;
    timer m_watchdog;
    std::int64_t m_last_decay = 0;
    std::atomic<bool> m_disconnecting = false;
    buffer_handle m_pending_control;  ///< A request that was made before there was a channel.

    std::uint16_t m_remote_port = 0;
    std::string m_local_text;
    std::string m_local_text_2;

    bool m_paused = false;
    bool m_multicast = false;
    bool m_multicast_pinned = false;
    bool m_arq_toggle = true;  ///< Whether the next refused resend goes anyway.
    std::uint32_t m_arq_packets_reported = 0;
    std::uint32_t m_arq_sent_reported = 0;

    bool m_drop_till_sync = false;
    std::uint32_t m_last_sync_seq = 0;
    std::uint32_t m_dropped_count = 0;  ///< Taken off each sequence number, so that dropping leaves no gap.

    byte_counter* m_byte_counter = nullptr;
    std::int64_t m_unflushed_bytes = 0;

    pts_filter m_pts_filter;
    std::unique_ptr<ts_compressor> m_compressor;
    std::int32_t m_accumulation_delay = 0;  ///< In ms.
    std::unique_ptr<packet_accumulator> m_accumulator;
};

}  // namespace vemo
