#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/common/protocol/certificate_details.h"
#include "core/common/protocol/event_flag_listener.h"
#include "core/common/protocol/rtmp_info.h"
#include "core/common/protocol/source_consumer.h"
#include "core/common/protocol/stream_info.h"
#include "core/common/runtime/chunked_buffer_pool.h"
#include "core/common/runtime/event_flags.h"
#include "core/common/runtime/status_code.h"
#include "ts/source/pid_map.h"
#include "ts/source/source_stats.h"

namespace vemo {

class scte35_injector;

enum class source_kind { transport_stream = 1, file = 3, rtp = 10 };
enum class source_state { stopped = 0, running = 3 };

/// The base of every input of a stream. It hands out packet buffers, delivers finished packets to the
/// consumer and, when asked to, makes room in a transport stream for SCTE-35 packets.
///
/// A source is owned through a shared pointer by its consumer, or by someone who outlives both. The protected
/// calls belong to the thread that drives the source, and the pools are made before it starts. The public
/// calls may come from any thread.
class data_source : public event_flags,
                    public pid_map_error_receiver,
                    public std::enable_shared_from_this<data_source> {
public:
    static constexpr std::uint32_t buffer_size = 1500;

    /// With `pmt_fixing` the PMT of the stream is made to announce an SCTE-35 stream.
    data_source(source_consumer* consumer, std::string id, bool pmt_fixing = false);
    ~data_source() override;

    // What a derived source may support. False means that it does not, or that it refused.

    virtual source_kind kind() const = 0;
    virtual bool stop() { return true; }
    virtual bool command(std::int32_t /*code*/) { return false; }
    virtual bool pause() { return false; }
    virtual bool resume() { return false; }
    virtual bool set_target_bitrate(std::uint64_t /*bits_per_second*/) { return false; }
    virtual bool send_raw(byte_view /*data*/, std::optional<std::uint32_t> /*timestamp*/) { return false; }
    virtual bool get_stats(source_stats& /*stats*/) { return false; }
    /// The base only zeroes its count of dropped packets, and answers false.
    virtual bool reset_stats();
    /// Whether payloads leave in another form than they came in.
    virtual bool has_payload_processing() const { return false; }
    virtual std::optional<rtmp_info> get_rtmp_info() const { return std::nullopt; }
    virtual certificate_details get_certificate_details() const { return {}; }

    // Where the input comes from.

    virtual std::string description() const { return {}; }
    bool matches_description(const std::string& text) const { return description() == text; }
    virtual std::string get_listen_address() const { return {}; }
    virtual std::string get_listen_address_shared() const { return {}; }
    virtual std::string get_local_interface() const { return {}; }
    virtual std::uint16_t get_port() const { return 0; }

    /// Neither is owned, and either may be null.
    void set_consumer(source_consumer* consumer) { m_consumer = consumer; }
    /// The same, but the source keeps the consumer for as long as it lives: a delivery that is under way when
    /// the source stops may still reach it. Before the source starts.
    void own_consumer(std::shared_ptr<source_consumer> consumer)
    {
        m_consumer = consumer.get();
        m_owned_consumer = std::move(consumer);
    }
    void set_flag_listener(event_flag_listener* listener) { m_flag_listener = listener; }

    const std::string& get_id() const { return m_id; }
    std::string get_source_label() const;
    void set_source_label(std::string label);
    std::int32_t get_source_number() const { return m_source_number; }
    void set_source_number(std::int32_t number) { m_source_number = number; }
    const std::optional<stream_info>& get_stream_info() const { return m_stream_info; }

    source_state get_state() const { return m_state; }
    status_code get_status() const { return m_status; }
    std::uint32_t get_uptime_seconds() const;
    std::int64_t get_byte_count() const { return m_byte_count; }
    /// The packets that were dropped because their send time was too far ahead.
    std::int64_t get_dropped_count() const { return m_dropped_count; }

    const std::shared_ptr<chunked_buffer_pool>& get_buffers() const { return m_buffers; }
    const std::shared_ptr<chunked_buffer_pool>& get_raw_buffers() const { return m_raw_buffers; }
    const std::shared_ptr<chunked_buffer_pool>& get_extra_buffers() const { return m_extra_buffers; }

    /// Queues one 188-byte SCTE-35 packet to go out in front of the next buffer. One thread at a time may
    /// call it. False without PMT fixing, for any other size, and while 100 packets are waiting.
    bool inject_packet(byte_view packet);

    void set_pid_map_provider(std::shared_ptr<pid_map_provider> provider);
    /// Clears the mapping and has the provider fill it. Returns the provider's answer, or 0 without one.
    std::int32_t get_pid_map(pid_mapping& mapping) const;
    void set_pid_map_error(pid_map_error error, std::int32_t source_pid, std::int32_t target_pid) override;
    std::string get_pid_map_error() const;

protected:
    /// These size a growing pool by the stream's bitrate.
    void init_buffer_pool(bool single_threaded);
    void init_raw_buffer_pool(bool single_threaded);
    /// From the pool, and so empty when that is exhausted; from the heap when there is no pool.
    buffer_handle get_buffer() const { return take_buffer(m_buffers); }
    buffer_handle get_raw_buffer() const { return take_buffer(m_raw_buffers); }

    /// Hands a packet to the consumer and returns its answer. Without a consumer the answer is true, as it is
    /// for a packet that is dropped because it is due in more than two minutes.
    bool deliver_data(const buffer_handle& packet, const buffer_handle& extra,
                      const source_packet_info& info);
    virtual void count_bytes(std::uint32_t size);
    bool has_consumer() const { return m_consumer != nullptr; }

    /// Enters the running state and starts the uptime.
    void mark_started();

    /// Rewrites the PMT packets of a buffer of transport-stream packets, which may follow an RTP header. The
    /// handle may come back with a longer buffer. False when PMT fixing is off or the handle is empty.
    bool fix_pmt_in_buffer(buffer_handle& buffer);
    bool has_injected_packets() const;
    /// Moves waiting packets into `room`, as many as fit, and returns the bytes written.
    std::size_t take_injected_packets(byte_span room);

    void on_set(unsigned flag) override;
    void on_clear(unsigned flag) override;

    std::shared_ptr<chunked_buffer_pool> m_buffers;
    std::shared_ptr<chunked_buffer_pool> m_raw_buffers;
    std::shared_ptr<chunked_buffer_pool> m_extra_buffers;
    std::optional<stream_info> m_stream_info;
    std::uint32_t m_max_packet_rate = 0;  ///< Packets per second.
    std::atomic<source_state> m_state{source_state::stopped};
    std::atomic<status_code> m_status{status_code::none};

private:
    static buffer_handle take_buffer(const std::shared_ptr<chunked_buffer_pool>& pool);
    std::shared_ptr<chunked_buffer_pool> make_pool(const char* caller, std::string name,
                                                   bool single_threaded) const;
    bool is_far_in_the_future(const source_packet_info& info) const;

    live_counter<data_source> m_live{"data_source"};
    const std::string m_id;
    const std::unique_ptr<scte35_injector> m_injector;  ///< Only with PMT fixing.
    std::atomic<source_consumer*> m_consumer;
    std::shared_ptr<source_consumer> m_owned_consumer;
    std::atomic<event_flag_listener*> m_flag_listener{nullptr};
    std::atomic<std::int32_t> m_source_number;
    std::atomic<std::int64_t> m_start_ms;
    std::atomic<std::int64_t> m_byte_count{0};
    std::atomic<std::int64_t> m_dropped_count{0};

    mutable std::mutex m_details_mutex;  ///< Guards the three below, and is never held during a call out.
    std::string m_label;
    std::string m_pid_map_error;
    std::shared_ptr<pid_map_provider> m_pid_map_provider;
};

}  // namespace vemo
