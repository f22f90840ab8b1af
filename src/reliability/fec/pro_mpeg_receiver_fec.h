#pragma once

#include <vector>

#include "reliability/fec/pro_mpeg_block_repair.h"

namespace vemo {

/// Repairs an RTP stream that is protected by row/column XOR FEC (SMPTE 2022-1), in which the media packets
/// form blocks of L columns by D rows.
///
/// Packets that arrive in sequence pass straight through. After a gap they wait until their block is
/// complete, which is repaired as far as it can be and then released in order.
///
/// Owned by the transport-stream source's sequencer, which serialises the calls. The packets that it hands
/// out may still be needed for a repair, so the owner must not change their bytes.
class pro_mpeg_receiver_fec {
public:
    static constexpr int window_size = rtp_window::size;
    static constexpr std::uint32_t min_buffer_size = 1500;

    struct options {
        /// A rebuilt packet lies `headroom` bytes into a buffer of `buffer_size`, or of 1500 if that is more.
        std::uint32_t headroom = 0;
        std::uint32_t buffer_size = min_buffer_size;
        /// Where the count of missing packets starts.
        std::uint64_t dropped = 0;
    };

    struct counters {
        std::uint64_t dropped = 0;  ///< Missing on arrival, whether recovered later or not.
        std::uint64_t recovered = 0;
        std::uint64_t fec_packets = 0;
        std::uint64_t fec_bytes = 0;
        std::uint64_t reordered = 0;
        std::uint64_t internal_drops = 0;  ///< Slots that held another packet than the one to be released.
    };

    explicit pro_mpeg_receiver_fec(const options& settings);

    /// Takes a media or FEC packet, and returns the next media packets in order: normally one, so that a
    /// repaired block drains at the pace of the input. The result is valid until the next call.
    std::span<const buffer_handle> get(buffer_handle packet);
    /// Gives up every gap, and returns all the packets that are waiting.
    std::span<const buffer_handle> flush();

    const counters& counts() const { return m_counts; }
    void reset_counts() { m_counts = {}; }

private:
    enum class release_cause { resynchronisation = 0, end_of_block = 1, alignment = 2 };

    void handle_media_packet(buffer_handle packet, const rtp_header& header);
    /// Counts the arrival. True when its time stamp does not follow the previous packet's.
    bool note_arrival(const rtp_header& header);
    void clear_ahead(std::uint16_t sequence);
    void prepare_one_buffer_to_send(buffer_handle packet, std::uint16_t sequence);
    void resynchronise(buffer_handle packet, std::uint16_t sequence);
    void release_window();
    /// Releases what waits before `to`, and gives up what is missing there.
    void release_up_to(std::uint16_t to, release_cause cause);
    void release_data(rtp_range range, release_cause cause);
    std::span<const buffer_handle> hand_out(std::size_t count);

    void handle_fec_packet(buffer_handle packet);
    bool is_out_of_date(const pro_mpeg_fec_header& header) const;
    void handle_new_block(const pro_mpeg_fec_header& column);
    void find_block_by_row(const pro_mpeg_fec_header& column);
    void find_block_by_column(const pro_mpeg_fec_header& column);
    void end_block();
    void check_alignment();

    int block_size() const { return m_columns_per_block * m_rows_per_block; }
    rtp_range block_at(std::uint16_t from) const { return {from, sequence_plus(from, block_size())}; }

    const options m_options;
    counters m_counts;

    rtp_window m_packets;
    std::deque<buffer_handle> m_ready_buffer;
    std::vector<buffer_handle> m_handed_out;
    std::optional<rtp_header> m_last_received;
    /// The last sequence number released; none before the first packet and after a resynchronisation.
    std::optional<std::uint16_t> m_last_seq;
    std::optional<std::uint16_t> m_cleared_to;

    pro_mpeg_fec_queue m_column_queue;
    pro_mpeg_fec_queue m_row_queue;
    bool m_dual_fec = false;
    int m_columns_per_block = 0;
    int m_rows_per_block = 0;
    /// The block that ends next; none while the receiver is looking for where blocks begin.
    std::optional<rtp_range> m_block;
    /// The search takes no block that begins before this.
    std::uint16_t m_first_seq = 0;
};

}  // namespace vemo
