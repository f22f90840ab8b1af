#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/protocol/sink_event_listener.h"
#include "core/common/runtime/bytes.h"
#include "core/common/runtime/status_code.h"
#include "interface/tavrel_interface/host_status.h"
#include "interface/tavrel_interface/tavrel_config.h"

namespace vemo {

class UDPNetwork;
class chunked_buffer_pool;
class push_sink_2;
class push_sink_bonded;
class source_consumer;
class stream_shaper;
class ts_udp_source_2;
class worker_thread;
struct encoder_control;
struct link_config;
struct push_options;
struct push_start_options;
struct rtmp_message_record;

/// One live stream over UDP. Each start builds a session from a source, an optional shaper and a pusher, and
/// this class joins them: the host's data go to the source, the source's packets to the pusher, and the
/// pusher's fate back to the host.
///
/// The stream handle owns it through a shared_ptr, and must stop and kill it, because the pusher holds it
/// too. The calls that start, change and stop it come from one host thread at a time. Data, queries and the
/// pusher's events may come from any thread.
///
/// `m_state_mutex` is never held during a call out, so any thread may take it under any other lock. Whoever
/// uses a part takes a reference to it under that mutex, and is then safe from a reconnect. The source's
/// packets alone go without it: they reach the pusher through the session's delivery, which holds the pusher
/// and is owned by the source, so it lasts as long as any delivery that may be under way.
class simple_tavrel final : public sink_event_listener, public std::enable_shared_from_this<simple_tavrel> {
public:
    /// The stream index of a connection that is not multiplexed.
    static constexpr int main_stream = -1;

    struct async_open {
        vemo_open_callback callback = nullptr;
        void* user = nullptr;
    };

    /// The worker must outlive the last start, and is restarted by each.
    simple_tavrel(worker_thread& worker, tavrel_config config);
    ~simple_tavrel() override;

    /// Ends the present session, if any, and opens one to the current server. Blocks until it is ready or has
    /// failed.
    bool start();
    /// The same without waiting. After true, the callback gets the outcome; after false, it is not called.
    bool start(async_open report_to);
    /// Makes the next server of the list the current one.
    void next_host();
    /// Tells the server, and stops the parts. No data are taken and nothing is reported after this.
    void stop();
    /// Lets go of the parts and closes the sockets.
    void kill();

    /// Hands transport-stream data to the stream. They are copied.
    vemo_result push_ts_data(byte_view data, std::uint32_t timestamp, int stream_index);
    bool send_rtmp_message(std::uint32_t tag, const rtmp_message_record& message);
    /// Adds a stream to a multiplexed connection and returns its index. `rtmp` may be null.
    std::optional<int> start_added_stream(const std::string& stream_id, const vemo_rtmp_config* rtmp);

    /// These answer nothing while there is no session.
    std::optional<connection_report> get_status() const;
    std::optional<statistics_report> get_stats() const;
    /// The same for one link of a bonded stream, counted from 0.
    std::optional<connection_report> get_bonded_status(int link) const;
    std::optional<statistics_report> get_bonded_stats(int link) const;

    /// Changes the interfaces of a bonded stream, for this session and all later ones. False, and the old
    /// ones stay, when there would be none or the stream is not connected.
    bool set_local_nics(local_nic_set nics);

    /// As it was when the stream was opened.
    const tavrel_config& config() const { return m_config; }
    const tavrel_config::server& current_server() const { return m_config.servers[m_host_index]; }
    /// Why a session last failed.
    status_code last_error() const;
    /// 0 when there is none.
    int get_native_socket() const { return m_native_socket; }

    /// The buffers that a session starts with: enough for its latency at its bitrate.
    static std::uint32_t pool_buffer_count(const tavrel_config& config);

private:
    enum class phase {
        /// Not started yet, or stopped by the host.
        idle,
        connecting,
        connected,
        /// The session has failed, or the stream was killed.
        dead
    };

    class session_delivery;
    std::shared_ptr<source_consumer> make_delivery(std::shared_ptr<push_sink_2> pusher);

    struct session_parts {
        std::shared_ptr<ts_udp_source_2> source;
        std::shared_ptr<stream_shaper> shaper;
        std::shared_ptr<push_sink_2> pusher;
    };

    // Starting, in simple_tavrel_start.cpp.
    bool begin_session(async_open report_to);
    void end_previous_session();
    std::shared_ptr<ts_udp_source_2> make_source();
    std::shared_ptr<stream_shaper> make_shaper(const std::shared_ptr<ts_udp_source_2>& source);
    std::shared_ptr<push_sink_2> make_pusher();
    std::shared_ptr<push_sink_2> make_single_pusher();
    bool start_single_pusher(const session_parts& parts);
    push_options pusher_options();
    push_start_options pusher_start_options(const session_parts& parts) const;
    encoder_control make_encoder_control(std::weak_ptr<stream_shaper> shaper) const;
    std::shared_ptr<UDPNetwork> make_single_network();
    void configure_dtls(UDPNetwork& network) const;

    // Bonding, in simple_tavrel_bonding.cpp.
    std::shared_ptr<push_sink_2> make_bonded_pusher();
    bool start_bonded_pusher(const session_parts& parts);
    std::vector<link_config> make_link_networks(const local_nic_set& nics) const;
    /// Null while there is no session, or when it is not bonded.
    std::shared_ptr<push_sink_bonded> bonded_pusher() const;

    void on_push_sink_ready(const sink_ptr& sink) override;
    void on_push_sink_master_ready(const sink_ptr& sink) override { on_push_sink_ready(sink); }
    void on_data_sink_fatal_error(const sink_ptr& sink) override;
    void on_sink_packet(const sink_ptr& sink, const buffer_handle& packet) override;
    /// Calls the asynchronous open's callback, unless that has been done or called off.
    void report_open(std::int32_t state, vemo_result error);

    session_parts parts() const;
    /// The pusher, unless the session is dead.
    std::shared_ptr<push_sink_2> live_pusher() const;
    /// Enters `next`, calls the open callback off, and hands over the parts, which the stream forgets.
    session_parts take_parts(phase next);

    worker_thread& m_worker;
    const tavrel_config m_config;
    const std::shared_ptr<chunked_buffer_pool> m_network_pool;

    // The starting thread's own.
    std::size_t m_host_index;
    /// Made by the first start and kept by the later ones.
    std::shared_ptr<UDPNetwork> m_single_network;
    /// The interfaces of a bonded stream, as the host last set them.
    local_nic_set m_local_nics = m_config.local_nics;

    std::atomic<int> m_native_socket{0};
    /// Used by the one thread at a time on which the source delivers.
    std::uint32_t m_next_sequence = 0;

    mutable std::mutex m_state_mutex;
    std::condition_variable m_connection_events;
    /// Changed under the mutex; the session's delivery reads it without.
    std::atomic<phase> m_phase{phase::idle};
    session_parts m_parts;
    async_open m_async_open;
    status_code m_last_error = status_code::none;
    std::int64_t m_connect_count = 0;
    std::time_t m_last_change_time = std::time(nullptr);
};

}  // namespace vemo
