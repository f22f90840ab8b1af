#pragma once

#include "core/common/protocol/packet_type.h"
#include "core/common/protocol/send_filter_handler.h"
#include "core/common/protocol/send_statistics.h"
#include "core/common/runtime/buffer_handle.h"
#include "core/common/runtime/fragment_list.h"
#include "core/common/runtime/windowed_max.h"
#include "reliability/arq/link_state.h"

#include <cstdint>
#include <optional>

namespace vemo {

class late_data_provider;

/// The stage between a sink's send path and its packet sender. A filter puts the media header in front of
/// each payload, keeps the packet for resending, may add FEC packets, and hands everything to the sink's
/// `send_filter_handler`. This base counts what passes through.
///
/// Owned by the sink, which makes every call under the sink mutex; the filter has no lock of its own. The
/// order is `set_latency`, `start`, the stream, `stop`.
class qos_send_filter {
public:
    /// The FEC that a filter is to add.
    struct fec_options {
        int overhead = 0;        ///< In percent; a negative value counts as 0.
        int min_latency_ms = 0;  ///< The time that a block lasts, and over which its FEC packets are spread.
        char type = 0;           ///< 'T' or 'U'; 0 for no FEC.
        uint32_t bitrate = 0;    ///< The source's, in bits per second, to bound a block by; 0 if unknown.
        bool naive = true;       ///< Allocate by block size alone, not by the frames in the block.
    };

    struct start_options {
        int max_packet_rate = 0;  ///< Packets per second.
        fec_options fec{};        ///< Live filter only.
        bool arq = true;          ///< Live filter only: keep packets and answer requests for them.
        bool cache = false;       ///< Upload filter only: keep packets, rather than have them read again.
    };

    struct reconfigure_options {
        bool short_stream_id = false;
        fec_options fec{};
        uint32_t max_latency_ms = 0;
        bool arq = true;
    };

    qos_send_filter(const qos_send_filter&) = delete;
    qos_send_filter& operator=(const qos_send_filter&) = delete;
    virtual ~qos_send_filter() = default;

    void set_stream_id(uint32_t stream_id) { m_stream_id = stream_id; }

    /// The largest datagram that the sink expects to send, in bytes.
    void set_packet_size(uint32_t size) { m_packet_size = size; }

    /// `high` selects 20-bit sequence numbers.
    void set_latency(uint32_t max_latency_ms, bool high);

    virtual void start(const start_options& options) = 0;
    virtual void reconfigure(const reconfigure_options& options);

    /// Detaches the handler. Packets that still come are swallowed.
    virtual void stop();

    /// Lets go of the stored packets, ahead of the filter's end.
    virtual void drop_retransmission_buffer() {}

    /// Sends one payload; true when the handler sent it. A packet that was not sent stays available for
    /// resending. `header` is optional; each filter says where its header goes without one.
    virtual bool put(const buffer_handle& header, const buffer_handle& payload, uint32_t sequence,
                     uint32_t timestamp) = 0;

    /// Sends a payload that is held in fragments, behind its flag byte.
    virtual bool put_fragments(uint8_t payload_flags, const fragment_list& payload, uint32_t sequence,
                               uint32_t timestamp) = 0;

    /// Takes a packet from the receiver; true when it is a retransmission request. Resends happen at once.
    virtual bool handle_message(const buffer_handle& message) = 0;

    /// The receiver has every packet before this one.
    virtual void acknowledge(uint32_t /*sequence*/) {}

    /// False if this filter has no use for one. The provider is not owned.
    virtual bool set_late_data_provider(late_data_provider* /*provider*/) { return false; }

    virtual void set_fec_overhead(int /*overhead*/, int /*min_latency_ms*/) {}
    virtual void set_link_state(const link_state& /*state*/) {}

    /// The rate in bits per second up to which the stream is filled with FEC packets; 0 for none.
    virtual void set_padding_bitrate(int /*bitrate*/) {}

    /// The most FEC, in percent, that is worth sending: the more resends fit into the latency at the worst
    /// recent loss, the less. `loss` is in thousandths of a percent and joins the last 60 samples.
    int get_adaptive_fec_max_overhead(uint32_t interval_ms, int loss, uint32_t latency_ms, int max_overhead);

    /// Overwrites the whole record; the fields that the sink counts become 0. The rates are measured at most
    /// once a second. False until something has been sent.
    bool get_stats(send_stats& stats);

    /// False, and `stats` untouched, without a retransmission store.
    virtual bool get_arq_stats(arq_stats& stats) const = 0;

    /// The rates cover the time since the last call. Leaves `stats` untouched without a FEC transmitter.
    virtual bool get_fec_stats(fec_stats& stats) = 0;

    virtual void reset_stats();

    /// The number of packets that an upload's cache holds; 0 without one.
    virtual uint32_t get_cache_size() const { return 0; }

    /// Counts packets that the sink sent past the filter.
    void add_sent(uint64_t packets, uint64_t bytes);

    /// Counts a send whose failure the sink learned of later.
    void count_send_failure() { ++m_stats.failed_sends; }

protected:
    qos_send_filter(send_filter_handler& handler, bool short_stream_id);

    /// The way out for every packet of a filter. True when the packet was sent.
    bool send_with_stats(const buffer_handle& header, const buffer_handle& payload, bool resend,
                         const send_options& options);
    bool send_with_stats(const fragment_list& packet, bool resend, const send_options& options);

    /// The type of a packet from the receiver; nothing if it is too short to have one.
    static std::optional<packet_type> received_type(const buffer_handle& message);

    uint64_t bytes_sent() const { return m_stats.bytes; }

    send_filter_handler* m_handler;  ///< Null after `stop`.
    bool m_short_stream_id;
    bool m_high = false;
    uint32_t m_stream_id = 0;
    uint32_t m_packet_size = 1500;
    uint32_t m_max_latency_ms = 4004;
    std::optional<int> m_max_packet_rate;  ///< Set by `start`.

private:
    /// Where the current measurement of the rates began.
    struct rate_period {
        int64_t start_ticks;
        uint64_t packets;
        uint64_t bytes;
    };

    bool has_handler() const;
    bool count_result(send_result result, size_t bytes);
    void update_rates();

    send_stats m_stats;
    std::optional<rate_period> m_rate_period;
    windowed_max<int> m_loss_window;
};

}  // namespace vemo
