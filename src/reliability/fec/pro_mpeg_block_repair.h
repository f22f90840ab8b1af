#pragma once

#include <deque>

#include <boost/container/static_vector.hpp>

#include "reliability/fec/pro_mpeg_fec_header.h"
#include "reliability/fec/rtp_window.h"

namespace vemo {

using pro_mpeg_fec_queue = std::deque<pro_mpeg_fec_packet>;

/// Rebuilds the lost media packets of one complete block, by XOR, into the receiver's window. A packet can be
/// rebuilt when it is the only one missing from a row or a column. The row/column FEC receiver makes one of
/// these on its stack for each block.
class pro_mpeg_block_repair {
public:
    struct options {
        rtp_range block{};
        std::uint32_t ssrc = 0;
        /// A rebuilt packet lies `headroom` bytes into a buffer of `buffer_size`.
        std::uint32_t headroom = 0;
        std::uint32_t buffer_size = 0;
        const void* owner = nullptr;  ///< For log lines.
    };

    pro_mpeg_block_repair(rtp_window& window, const options& settings) : m_window(window), m_options(settings)
    {}

    // Both take the block's FEC packets out of the queues, and drop those that no later block can use.

    void proc_single_fec(pro_mpeg_fec_queue& columns);
    /// Rows and columns take turns, since a packet rebuilt by one can leave the other with a single loss.
    void proc_dual_fec(pro_mpeg_fec_queue& columns, pro_mpeg_fec_queue& rows, int max_rounds);

private:
    static constexpr std::size_t max_entries = 20;
    using entry_table = boost::container::static_vector<pro_mpeg_fec_packet, max_entries>;
    using block_test = bool (*)(const pro_mpeg_fec_header& header, rtp_range block);

    struct losses {
        int needed = 0;
        std::uint16_t missing = 0;  ///< The last of them.
    };

    /// False when there was a packet for which the table had no room.
    bool collect(pro_mpeg_fec_queue& queue, block_test belongs, entry_table& table) const;
    losses calc_num_needed_packets(const pro_mpeg_fec_header& header) const;
    int total_needed(const entry_table& table) const;
    /// Returns how many packets were rebuilt.
    int repair_pass(const entry_table& table, const char* trace);
    bool fec_proc(const pro_mpeg_fec_packet& fec, std::uint16_t missing);

    struct xor_sum;
    bool add_media_packets(const pro_mpeg_fec_packet& fec, std::uint16_t missing, xor_sum& sum) const;
    bool is_plausible(const xor_sum& sum, const pro_mpeg_fec_header& header, std::uint16_t missing) const;

    rtp_window& m_window;
    const options m_options;
};

}  // namespace vemo
