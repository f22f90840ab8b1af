#pragma once

#include "reliability/fec/estimators.h"
#include "reliability/fec/frame_info.h"

#include <vector>

namespace vemo {

/// Decides how many FEC packets each block of media packets gets.
///
/// The plain rule gives every block the overhead's share of its size. The content-aware rule knows that a
/// loss damages all that follows it in its GOP: it spreads a whole GOP's budget over the blocks still
/// expected in it, each packet to where it saves the most.
///
/// Owned by the FEC transmitter; takes no lock.
class fec_packets_allocator {
public:
    /// Sizes in bytes are turned into packets of this size: seven transport-stream packets.
    static constexpr int64_t payload_size = 1316;

    /// No block gets more than `max_fec` FEC packets; by the plain rule, not even with its media packets.
    fec_packets_allocator(int overhead, int max_packet_rate, int max_fec);
    ~fec_packets_allocator();

    /// In percent; a negative value counts as 0.
    void set_overhead(int overhead);

    /// The content-aware rule for a block of `size` bytes that begins with `frame`. It is the plain rule for
    /// unmarked frames, and until five GOPs have been measured.
    int on_frame(frame_info frame, int64_t size);

    /// The plain rule.
    int on_frame_naive(int64_t size);

private:
    /// One of the blocks that share what is left of the GOP's budget.
    struct fec_candidate {
        int weight = 0;  ///< The packets that a loss in this block would damage.
        int allocated = 0;
        double score = 0;  ///< The damage that its next FEC packet is expected to prevent.
        bool current = false;

        bool operator<(const fec_candidate& other) const { return score < other.score; }
    };

    float overhead_fraction() const { return static_cast<float>(m_overhead) / 100; }

    int solve_1(int64_t size);
    int solve_5(frame_info frame, int64_t size, double remain, float block);

    void update_gop_estimate(uint8_t kind, int64_t bytes);
    double expected_gop_remainder(frame_info frame, int64_t size) const;
    void fill_candidates(int packets, double remain, float block);
    void spread_budget(int packets, float block);
    void spread_surplus(size_t first_saturated, float surplus, float block);
    static void grant(fec_candidate& candidate, int count);
    void log_gain(int64_t size, int allocated, double remain, float block) const;

    int m_overhead = 0;
    const int m_max_packet_rate;
    const int m_max_fec;

    int64_t m_residue = 0;  ///< Bytes that the plain rule owes to the next block.

    estimators m_estimators;
    int64_t m_frame_bytes = 0;    ///< Since the last block that started a frame.
    int64_t m_gop_bytes = 0;      ///< Of the current GOP, counted at frame starts.
    int64_t m_gop_bytes_cur = 0;  ///< Of the current GOP, counted at every block.
    float m_fec_left = 0;         ///< The current GOP's remaining budget in packets; it can be overdrawn.
    std::vector<fec_candidate> m_candidates;
};

}  // namespace vemo
