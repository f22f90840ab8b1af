#pragma once

#include "core/common/protocol/certificate_details.h"
#include "core/common/protocol/record.h"
#include "core/common/protocol/sink_event_listener.h"
#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/event_flags.h"
#include "core/common/runtime/fixed_text.h"
#include "core/common/runtime/live_counter.h"
#include "core/common/runtime/status_code.h"
#include "sinks/base/sink_types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vemo {

class chunked_buffer_pool;
class event_flag_listener;
class late_data_provider;
struct rtmp_info;

/// The base of every output of a stream: its names, its state, its listener, and the operations through which
/// an owner drives any sink. An operation that a sink does not support has a harmless default here.
///
/// A sink is always owned through a shared pointer. It holds its listener until `stop`, so the owner must
/// stop it. Public operations may be called from any thread and take the locks they need.
///
/// Where the sink mutex and `m_info_mutex` stand among the other locks is said in docs/architecture.md. The
/// listener is called only with the sink mutex released, and may call the sink back. The encoder setter and
/// the flag listener are called with it held, and must not.
class data_sink : public event_flags, public std::enable_shared_from_this<data_sink> {
public:
    /// What `kind` answers for a sink that speaks the control protocol.
    static constexpr int network_kind = 20;

    struct identity {
        std::shared_ptr<sink_event_listener> listener{};
        std::string id{};  ///< The user. It names the sink in the log.
        std::string stream{};
        stream_key_text stream_key{};  ///< The password.
    };

    /// The pools of the source that feeds the sink.
    struct source_pools {
        std::shared_ptr<chunked_buffer_pool> buffers{};
        std::shared_ptr<chunked_buffer_pool> raw_buffers{};
        std::shared_ptr<chunked_buffer_pool> extra_buffers{};
    };

    ~data_sink() override;

    virtual int kind() const = 0;

    // Life cycle.

    virtual bool start() { return true; }
    /// Drops the listener: nothing is reported after this, apart from a report that is already under way.
    virtual bool stop();
    /// Tells the peer that the session ends. The sink runs on until `stop`.
    virtual bool disconnect(status_code /*reason*/) { return false; }

    void set_listener(std::shared_ptr<sink_event_listener> listener);
    /// The observer is not owned and may be null.
    void set_flag_listener(event_flag_listener* observer) { m_flag_listener = observer; }

    sink_state state() const { return m_state; }
    /// Why the sink failed or ended.
    status_code status() const { return m_status; }
    const char* error_text() const { return error_description(status()); }
    /// A detail that goes with the status, or an empty text.
    std::string extended_error_text() const;

    // Data.

    /// `data` starts with the source header and has room for the media header in front of it. `extra` is
    /// empty, or the same payload neither compressed nor encrypted.
    virtual bool send_data(const buffer_handle& /*data*/, const buffer_handle& /*extra*/, const packet_info&)
    {
        return true;
    }
    virtual bool send_custom_message(std::uint32_t /*value*/, byte_view /*data*/, std::uint32_t /*tag*/)
    {
        return false;
    }
    /// Announces one more stream of a multiplexed session and gives its index. `rtmp` may be null.
    virtual std::optional<int> add_multiplexed_stream(const std::string& /*name*/, const rtmp_info* /*rtmp*/)
    {
        return std::nullopt;
    }
    virtual bool has_accumulator() const { return false; }
    /// An owner that turned accumulation on calls this often. Answers whether there is an accumulator.
    virtual bool flush_accumulator_if_due() { return false; }

    // Settings.

    virtual void set_source_buffers(source_pools pools) { set_source_buffers_impl(std::move(pools)); }
    /// Names the source whose packets the sink takes, and the key with which that source encrypts them.
    virtual bool set_source_encryption(std::uint64_t /*source_ssrc*/, byte_view /*key*/) { return true; }
    /// The provider is not owned.
    virtual bool set_late_data_provider(late_data_provider* /*provider*/) { return true; }
    virtual void set_byte_counters(const byte_counters& counters);
    virtual bool set_stream_text(const std::string& stream);
    void set_label(const std::string& label);
    virtual bool configure_multicast(const multicast_target& /*target*/) { return false; }
    virtual bool stop_multicast() { return false; }
    /// Locks the limit of the sink's limiter.
    virtual void set_limiter_flag() {}
    /// Resets the limiter, and locks or unlocks its limit.
    virtual void update_limiter_flag(bool /*locked*/) {}

    // Names.

    const std::string& get_id() const { return m_id; }
    /// The stream text as it was at construction.
    const std::string& get_name() const { return m_name; }
    std::string get_stream() const;
    const stream_key_text& get_stream_key() const { return m_stream_key; }
    std::string get_label() const;
    /// The server's name for the session, whole.
    id_text connected_text() const;
    /// The name of the session without its last dotted part.
    virtual std::string get_connected_text() const;

    // Addresses.

    /// The server as it was named to the sink.
    virtual std::string get_server_host() const { return {}; }
    virtual host_port get_server_host_port() const { return {}; }
    /// The server's resolved address.
    virtual host_port get_server_address() const { return {}; }
    virtual remote_endpoint_info get_remote_endpoint() const { return {}; }
    virtual std::uint16_t get_flow_value() const { return 0; }
    /// For a push session, the address and the device that it was told to bind to.
    virtual std::string get_local_text() const { return {}; }
    virtual std::string get_local_text_2() const { return {}; }

    // Status.

    virtual bool get_stats(sink_statistics& /*stats*/) const { return false; }
    virtual bool get_network_stats(receiver_statistics& /*stats*/) const { return false; }
    virtual std::int64_t get_uptime_seconds() const;
    /// In ms.
    virtual std::uint16_t get_latency() const { return 0; }
    virtual std::uint32_t get_ssrc() const { return 0; }
    /// In bits/s. Only a bonded link has one to tell.
    virtual std::uint64_t bitrate_limit() const { return 0; }
    virtual multicast_mode get_multicast_mode() const { return multicast_mode::off; }
    virtual bool is_dtls_active() const { return false; }
    virtual certificate_details get_certificate_details() const { return {}; }

protected:
    /// The hold of the sink mutex. A function that takes one by reference needs it locked, and says so if it
    /// releases it.
    using sink_lock = std::unique_lock<std::mutex>;

    explicit data_sink(identity who);

    template <class Sink>
    std::shared_ptr<Sink> shared_as()
    {
        return std::static_pointer_cast<Sink>(shared_from_this());
    }

    /// Empty after `stop`. Call it, and let go of the reference, only with the sink mutex released: the last
    /// reference destroys the owner, which stops the sink.
    std::shared_ptr<sink_event_listener> listener() const;

    void set_status(status_code status, std::string detail = {});
    void set_connected_text(const id_text& text);
    void set_source_buffers_impl(source_pools pools);
    byte_counters get_byte_counters() const;
    std::int64_t start_time_ms() const { return m_start_time_ms; }

    /// The stream has reached the end of its PTS filter. Called with the sink mutex held.
    virtual void on_end_pts_reached() {}

    void on_set(unsigned flag) override;
    void on_clear(unsigned flag) override;

    static std::string before_last_dot(std::string_view text);
    static std::int64_t nearest_second(std::int64_t ms) { return (ms + 500) / 1000; }

    /// The sink mutex. It guards the event flags and all that derived classes add, unless they say otherwise.
    mutable std::mutex m_mutex;
    /// May be read without a lock.
    std::atomic<sink_state> m_state = sink_state::idle;

private:
    const std::string m_id;
    const std::string m_name;
    const stream_key_text m_stream_key;
    const std::int64_t m_start_time_ms;
    std::atomic<status_code> m_status = status_code::none;
    std::atomic<event_flag_listener*> m_flag_listener = nullptr;

    mutable std::mutex m_info_mutex;  ///< Guards the members below; only the logger is called under it.
    std::shared_ptr<sink_event_listener> m_listener;
    std::string m_stream;
    std::string m_label;
    std::string m_extended_error;
    id_text m_connected_text;
    source_pools m_source_pools;
    byte_counters m_byte_counters;

    live_counter<data_sink> m_live{"data_sink"};
};

}  // namespace vemo
