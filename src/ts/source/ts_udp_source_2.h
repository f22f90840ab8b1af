#pragma once

#include <vector>

#include "core/common/runtime/always_inline.h"
#include "core/common/udp/udp_receive_handler.h"
#include "ts/source/data_source.h"
#include "ts/source/dejitter_clock.h"
#include "ts/source/input_meter.h"
#include "ts/source/owner_aware_mutex.h"
#include "ts/source/packet_output.h"
#include "ts/source/payload_encoder.h"
#include "ts/source/rtp_sequencer.h"
#include "ts/source/sender_tracker.h"

namespace vemo {

class MulticastNetwork;
class UDPNetwork;
class pcr_smoother;

enum class ts_input_mode { raw = 0, rtp = 1, rtp_with_fec = 2 };

/// The transport-stream source of a stream. It takes buffers from the host, or datagrams from the network
/// when it is started with a port, paces them by their PCR if asked to, compresses and encrypts them, and
/// delivers each behind a payload header and room for the media header.
///
/// Make it with std::make_shared, set compression and encryption, then start it once. Sends may come from any
/// thread and are serialised by the send mutex, which also covers a received datagram and the statistics.
/// The consumer is called under that mutex or, with smoothing, on the smoother's thread without it; from
/// there it may stop the source, but may not send to it, read its statistics or destroy it. A source that
/// listens is kept alive by its network until stop().
class ts_udp_source_2 final : public data_source,
                              public udp_receive_handler,
                              private packet_output,
                              private rtp_sequencer::output {
public:
    /// The event flags that the source raises.
    enum flag : unsigned { no_input = 1, above_rate = 2, packet_loss = 3, high_jitter = 6 };

    struct options {
        std::string id{};
        std::uint64_t bitrate = 0;  ///< Nominal, in bits per second.
        ts_input_mode mode = ts_input_mode::raw;
        /// Stamps every buffer with the local clock, whatever time came with it. Adds a header byte.
        bool local_time_stamps = false;
        /// Sends the low three bits of each buffer's tag. Adds the same header byte.
        bool tagged_payloads = false;
        bool pmt_fixing = false;
        /// Lets get_stats() raise the flags for no input, loss and a rate above the nominal one.
        bool statistics_flags = false;

        // The rest concerns input from the network only.

        std::uint32_t reorder_capacity = 16;  ///< Packets, 512 at most.
        bool keep_rtp_header = false;
        std::int32_t dejitter_latency_ms = 0;  ///< 0 to 30000.
        /// Dejitters by the RTP time stamps, not by the times of arrival.
        bool use_rtp_timestamps = false;
        /// Drops multicast datagrams from anyone but the configured source.
        bool filter_by_source = false;
        /// Listens even on port 0, where the system chooses the port.
        bool start_without_ports = false;
    };

    struct start_options {
        /// Its buffers hold 1500 bytes. Without a pool they come from the heap.
        std::shared_ptr<chunked_buffer_pool> pool{};
        /// Above 0, buffers leave this much later, paced by their PCR.
        std::int32_t smoothing_latency_ms = 0;

        /// 0 opens no network. With FEC the ports 2 and 4 above it are opened too.
        std::uint16_t port = 0;
        std::string listen_address{};  ///< A multicast group, or empty.
        std::string source_address{};  ///< The one sender of that group to ask for, or empty.
        std::string local_interface{};
        std::string device{};
        int receive_buffer_size = 8 * 1024 * 1024;
    };

    ts_udp_source_2(source_consumer* consumer, io_context& io_service, options settings);
    ~ts_udp_source_2() override;

    void set_compression(bool on, bool short_runs);
    /// The cipher is "aes128", "aes192", "aes256" or "chacha20". An empty key leaves the payload clear.
    bool set_encryption(byte_view key, std::string_view cipher);
    /// The bytes in front of each payload: 13, 5 more with encryption, 1 more with either header option.
    std::uint32_t get_header_overhead() const { return m_encoder.overhead(); }

    bool start(const start_options& settings);
    /// Listens on `ports` in place of those that follow from `settings.port`.
    bool start_w_ports(const std::vector<std::uint16_t>& ports, const start_options& settings);
    /// From any thread, and more than once. It waits for the smoother's thread and for a datagram in hand, so
    /// the caller must hold no lock that the consumer takes. It does not wait for a send on another thread.
    bool stop() override;

    /// Copies the data, which must fit 1500 bytes behind the overhead. `timestamp` is in 90 kHz ticks;
    /// without one the local clock is used. False when the data was not taken.
    bool send_direct(byte_view data, std::optional<std::uint32_t> timestamp, std::int32_t tag);
    /// As send_direct(). Data that was taken is handed back through `release`, with no lock of the source
    /// held, before the call returns; data that was refused stays the caller's.
    bool send_direct_zero_copy(byte_span data, std::optional<std::uint32_t> timestamp, std::int32_t tag,
                               release_callback release, void* user);
    /// Takes over a buffer whose offset is the header overhead, and rewrites it. Any other is copied.
    bool send_buffer(buffer_handle buffer, std::optional<std::uint32_t> timestamp, std::int32_t tag);
    bool send_raw(byte_view data, std::optional<std::uint32_t> timestamp) override;

    source_kind kind() const override;
    bool has_payload_processing() const override { return m_encoder.encrypts(); }
    /// The figures are computed at most once a second; calls in between get the last ones.
    bool get_stats(source_stats& stats) override;
    bool reset_stats() override;

    std::string description() const override;
    std::string get_listen_address() const override { return listening().address; }
    /// The listen address or, when there is none, the sender's.
    std::string get_listen_address_shared() const override;
    std::string get_local_interface() const override { return listening().local_interface; }
    std::uint16_t get_port() const override { return listening().port; }

    /// Starts the jitter measurement without waiting for the stream clock to settle.
    void mark_pending();

    bool handleReceive(const error_code& error, std::size_t size, buffer_handle buffer, int socket_index,
                       const udp_endpoint& sender, receive_time time) override;

private:
    /// What travels with a payload to the output stage.
    struct delivery {
        std::optional<std::uint32_t> timestamp{};
        std::optional<std::uint64_t> send_time{};
        std::int32_t tag = 0;
    };

    struct listener {
        std::string address = "0.0.0.0";
        std::string local_interface = "0.0.0.0";
        std::uint16_t port = 0;
        bool started = false;
        std::shared_ptr<UDPNetwork> network{};
        std::shared_ptr<MulticastNetwork> multicast{};
    };

    /// Both log why, and give an empty handle, when they fail.
    buffer_handle take_payload_buffer() const;
    buffer_handle copy_behind_overhead(byte_view data) const;
    VEMO_ALWAYS_INLINE bool send_prepared(buffer_handle payload, const delivery& details);
    bool pace_or_flush(buffer_handle payload, const delivery& details);
    void update_stats();

    // The output stage.
    void on_output_packet(bool skip, buffer_handle buffer, std::uint32_t timestamp,
                          packet_labels labels) override;
    bool flush_with_injection(buffer_handle payload, const delivery& details);
    void flush_injected_packets();
    bool flush_in_pieces(const buffer_handle& payload, const delivery& details);
    VEMO_ALWAYS_INLINE bool flush(buffer_handle payload, const delivery& details);

    // The receive path, in ts_udp_source_2_receive.cpp.
    bool open_multicast(const std::vector<std::uint16_t>& ports, const start_options& settings);
    bool open_unicast(const std::vector<std::uint16_t>& ports, const start_options& settings);
    void close_networks();
    listener listening() const;
    std::shared_ptr<udp_receive_handler> as_handler();
    udp_endpoint last_sender() const;
    void track_sender(const udp_endpoint& sender);
    void clear_status(status_code code);
    bool handle_raw_receive(buffer_handle datagram);
    bool handle_rtp_receive(buffer_handle datagram);
    bool is_valid_rtp(byte_view datagram) const;
    void report_invalid_input();
    void put_clock(std::uint32_t timestamp);
    void filter_rtp_packet(buffer_handle packet, bool shared) override;
    void on_stream_restart() override { m_clock.reset(); }
    bool filter_ready_packet(buffer_handle payload, std::optional<std::uint64_t> send_time);

    live_counter<ts_udp_source_2> m_live{"udp_src"};
    io_context& m_io_service;
    const options m_options;
    /// Used by the one thread that flushes: the smoother's, or else whichever holds the send mutex.
    payload_encoder m_encoder;
    /// Mirrors the flag, so that the smoother's thread can read it.
    std::atomic<bool> m_above_rate{false};
    std::atomic<std::uint64_t> m_dropped_flushes{0};

    /// Guards the members up to the next mutex, and the event flags.
    owner_aware_mutex m_send_mutex;
    input_meter m_meter;
    dejitter_clock m_clock;
    rtp_sequencer m_sequencer;
    std::optional<std::uint32_t> m_arrival;  ///< The kernel's time stamp of the datagram in hand.
    std::int64_t m_invalid_until_ms = 0;

    /// Never held during a call out.
    mutable std::mutex m_listener_mutex;
    listener m_listener;
    sender_tracker m_sender;

    /// Set by start() only.
    std::unique_ptr<pcr_smoother> m_smoother;
    bool m_listens = false;
};

}  // namespace vemo
