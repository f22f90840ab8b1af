#pragma once

#include "core/common/protocol/keep_alive.h"
#include "core/common/runtime/buffer_handle.h"

#include <deque>
#include <map>
#include <memory>

namespace vemo {

/// The packets of each PID that were sent in one time bucket.
struct pid_snapshot {
    static constexpr std::size_t max_pids = 128;
    static constexpr std::int32_t no_bucket = -1;

    std::int32_t bucket = no_bucket;
    pid_counts counts{};
};

/// Counts the transport-stream packets that a sink sends, by PID and in numbered time buckets of about 11.65
/// s. The receiver reports its own counts for the same buckets, and the differences add up to a loss per PID.
///
/// A member of the network sink; every call is made under the sink mutex.
class pid_stats {
public:
    using pid_totals = std::map<std::uint16_t, std::int64_t>;

    /// Takes whole packets, bare or behind an RTP header. Allocates only for a new PID and at a bucket's end.
    void on_packet_for_pid_stats(std::uint32_t time_stamp, const buffer_handle& packet);

    /// The last finished bucket. Never null.
    std::shared_ptr<const pid_snapshot> get_snapshot() const { return m_snapshot; }

    /// As `get_snapshot`, and keeps the snapshot until the receiver has had time to answer it.
    std::shared_ptr<const pid_snapshot> snapshot_for_report();

    /// Takes the receiver's counts for a bucket. Each bucket counts once, and only if every PID is plausible.
    void compare_to_sent_pids(const pid_counts& received, std::int32_t bucket);

    /// Over all compared buckets.
    const pid_totals& lost_totals() const { return m_lost_totals; }
    const pid_totals& sent_totals() const { return m_sent_totals; }

private:
    bool count_packets(byte_view payload);
    void finish_bucket(std::int32_t next_bucket, std::uint32_t time_stamp);
    void add_comparison(const pid_counts& lost, const pid_snapshot& snapshot);

    pid_totals m_current;
    pid_totals m_previous;  ///< `m_current` as it was when the bucket began.
    std::int32_t m_bucket = pid_snapshot::no_bucket;
    std::shared_ptr<const pid_snapshot> m_snapshot = std::make_shared<pid_snapshot>();

    std::deque<std::shared_ptr<const pid_snapshot>> m_sent_pid_snapshots;  ///< Oldest first.
    std::int32_t m_last_compared_bucket = pid_snapshot::no_bucket;
    pid_totals m_lost_totals;
    pid_totals m_sent_totals;
};

}  // namespace vemo
