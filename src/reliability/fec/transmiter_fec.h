#pragma once

#include "core/common/protocol/send_statistics.h"
#include "core/common/runtime/live_counter.h"
#include "reliability/fec/fec_block.h"
#include "reliability/fec/fec_header.h"
#include "reliability/fec/frame_info.h"

#include <optional>

namespace vemo {

class fec_header_format;
class fec_packets_allocator;

/// Adds forward error correction to a stream of media packets. It gathers them into blocks, and releases a
/// closed block's FEC packets in even steps over the minimum latency. Each is computed only when it is due,
/// so neither the sending nor the coding comes in a burst. Those still waiting when the next block closes are
/// dropped.
///
/// Owned by a live send filter or the bonded sink, which makes every call under the sink mutex.
class transmiter_fec {
public:
    struct options {
        char type = 'T';   ///< The erasure code, 'T' or 'U'.
        int overhead = 0;  ///< In percent; 0 or less makes no FEC packets.
        int source_max_packet_rate = 0;
        int min_latency_ms = 30;
        uint32_t max_latency_ms = 4004;
        /// When not 0: the rate in bits per second that media and FEC together fill, whatever the overhead.
        int constant_absolute_bitrate = 0;
        bool naive = true;  ///< Ignore the frame information and allocate by block size alone.
        bool high = false;  ///< Sequence numbers have 20 bits.
        uint32_t packet_size = 1500;
        /// Makes the buffer of a FEC packet; may throw std::bad_alloc.
        buffer_handle (*allocate)(uint32_t capacity, uint32_t headroom) = buffer_handle::allocate;
    };

    /// FEC packets to send now, each a whole datagram. The list is valid until the next call that returns
    /// one.
    using due_packets = std::span<const buffer_handle>;

    struct step {
        uint16_t block;  ///< For the media packet's header, which carries its low 10 bits.
        due_packets due;
    };

    explicit transmiter_fec(const options& options);
    ~transmiter_fec();

    /// False for an unknown type letter. The owner then discards the transmitter and sends without FEC.
    bool has_code() const { return m_code != nullptr; }

    /// Ends a block when it holds what this bitrate carries in the minimum latency, instead of by that time.
    void set_source_bitrate(uint32_t bitrate, uint32_t max_latency_ms);
    void set_overhead(int overhead, int min_latency_ms);

    /// Takes the next media packet, before its header is written. `header` is empty when the payload starts
    /// with it; a stream uses one form throughout. By the next call the packet must be as it was sent, and it
    /// must then stay so.
    step time(const buffer_handle& header, const buffer_handle& payload, size_t max_due);

    due_packets take_due_fec_packets(size_t max_due);

    /// The FEC packets that closed blocks were given, released or not, with their rates since the last call.
    fec_stats get_stats();

private:
    /// The FEC packets of the block that closed last.
    struct fec_schedule {
        fec_header header{};  ///< Of the next packet to release.
        size_t packet_size = 0;

        size_t waiting() const { return header.count - header.index; }
    };

    bool is_block_full(int64_t elapsed_ms) const;
    void open_block(frame_info frame);
    void close_block(int64_t now);
    int choose_fec_count(int64_t elapsed_ms);
    int fill_to_constant_bitrate(int64_t elapsed_ms);
    void drop_leftovers();
    void schedule_fec_packets(int count);
    void release_due_packets(int64_t now, size_t max_due);
    buffer_handle encode_next_packet() const;

    options m_options;
    std::unique_ptr<erasure_code> m_code;
    std::unique_ptr<fec_header_format> m_header_format;
    std::unique_ptr<fec_packets_allocator> m_allocator;  ///< Null with a constant absolute bitrate.
    size_t m_payload_bound = 0;                          ///< The most packets in a block; 0 for no bound.
    int64_t m_residue = 0;  ///< With a constant absolute bitrate: bytes sent beyond it, by rounding.

    fec_block m_agg_buffer;                   ///< The open block.
    std::optional<frame_info> m_block_frame;  ///< Of its first packet; nothing until the first block opens.
    bool m_may_code = false;                  ///< The overhead has not always been 0.
    uint16_t m_block_number = 0;

    fec_block m_encode_sources;  ///< The block that closed last.
    int64_t m_block_close_time;
    fec_schedule m_schedule;
    std::vector<buffer_handle> m_ready;

    fec_stats m_stats;
    uint64_t m_fec_packets_since = 0;
    uint64_t m_fec_bytes_since = 0;
    int64_t m_stats_time;

    live_counter<transmiter_fec> m_live;
};

}  // namespace vemo
