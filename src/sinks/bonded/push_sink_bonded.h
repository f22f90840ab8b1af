#pragma once

#include "sinks/bonded/link_config.h"
#include "sinks/bonded/packet_distributor.h"
#include "sinks/push/push_sink_2.h"

#include <vector>

namespace vemo {

class bonded_sink_sendrecv;
class push_sink_bonded_link;
class transmiter_fec;

/// Carries one live stream over several local interfaces at once. Each link runs a session of its own; this
/// sink has no socket. It writes the media headers, makes the FEC, shares the packets out, and steers the
/// encoder by the least congested link.
///
/// It is connected from the moment that its first link is. A link that fails is started again for as long as
/// another one is active, that is, connected; when the last active link fails, so does the sink.
///
/// Ownership and threads are those of `network_sink`. The links hold the sink as their listener until `stop`.
/// It calls them under its mutex, and they report only with theirs released.
class push_sink_bonded final : public push_sink_2, public sink_event_listener {
public:
    /// `settings.fec` is the FEC of the whole stream.
    push_sink_bonded(io_context& io_service, push_options settings);
    ~push_sink_bonded() override;

    using push_sink_2::start;
    /// Starts the links on the worker thread; the listener will hear of readiness or failure. The server and
    /// the local side come from `links`, not from `settings`. False without links, or when it already runs.
    bool start(std::vector<link_config> links, push_start_options settings);

    /// Leaves the links that stay undisturbed, starts the new ones and ends the rest. False, and nothing
    /// changes, when the sink is not connected or there would be no link.
    bool update_links(std::vector<link_config> links);

    /// True once the packet is the links' business, whether or not one of them could send it.
    bool send_data(const buffer_handle& data, const buffer_handle& extra, const packet_info& info) override;
    void set_rtmp_info(const rtmp_info& rtmp) override;

    bool is_bonded() const override { return true; }
    int link_count() const override;
    // By the link's place in the last list given. No result when there is no such link.
    std::optional<link_status> get_link_status(int index) const;
    std::optional<link_statistics> get_link_stats(int index) const;
    std::optional<limiter_info> get_link_limiter_info(int index) const;

    std::string get_server_host() const override { return {}; }
    /// As the first link to connect resolved it.
    host_port get_server_address() const override;

    buffer_handle on_nelt_message(const buffer_handle& packet) override;

private:
    using link_ptr = std::shared_ptr<push_sink_bonded_link>;

    struct link_entry {
        link_ptr link;
        std::string nic_name;
        std::int32_t connections = 0;
        std::time_t last_change = std::time(nullptr);
        std::int64_t connected_at_ms = 0;
        /// It failed while no link was active, and waits until one is.
        bool parked = false;
    };

    // The links' reports, and the watchdog. These take the sink mutex; all the others need it held.
    void on_push_sink_port_tested(const sink_ptr& link) override;
    void on_push_sink_ready(const sink_ptr& link) override;
    void on_push_sink_master_ready(const sink_ptr&) override {}
    void on_data_sink_fatal_error(const sink_ptr& link) override;
    void on_sink_packet(const sink_ptr& link, const buffer_handle& packet) override;
    void check_connection_status(const error_code& result) override { check_links(result); }
    void check_links(const error_code& result);

    // push_sink_bonded.cpp
    void init_stream_limiter();
    bool stop_locked() override;
    std::uint8_t update_limiter(limiter& rate, limiter_report report, congestion_report& congestion) override;
    void handle_alt_keepalive(byte_view message);
    const link_entry* entry_at(int index) const;

    // push_sink_bonded_links.cpp
    link_entry start_new_link(link_config config);
    void remove_link(const link_ptr& link);
    link_entry* entry_of(const sink_ptr& link);
    bool deactivate(const link_ptr& link);
    void active_links_updated();
    void adopt_session_of(push_sink_bonded_link& master);
    void restart_parked_links();
    bool survives_failure(link_entry& entry, bool was_active);
    void die(sink_lock& lock, const push_sink_bonded_link& last);
    /// Ends the log lines.
    std::string log_tail() const { return " id=" + get_id() + " stream=" + get_stream(); }

    // push_sink_bonded_data.cpp
    void make_fec_transmitter();
    void send_due_fec(const bonded_packet& media, buffer_handle first_due);

    std::vector<link_entry> m_links;
    std::vector<link_ptr> m_active_links;  ///< In the order in which they connected.
    link_ptr m_master;                     ///< Empty until a port test passes.
    std::shared_ptr<bonded_sink_sendrecv> m_channel;
    std::string m_last_control_link;  ///< The id of the link that brought the control packet in hand.

    fec_settings m_stream_fec;  ///< As the server granted it, once connected.
    chunked_buffer_pool m_header_pool;
    std::unique_ptr<transmiter_fec> m_fec_transmitter;
    packet_distributor m_distributor;

    live_counter<push_sink_bonded> m_live{"push_sink_bonded"};
};

}  // namespace vemo
