#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/common/runtime/buffer_handle.h"

namespace vemo {

/// A host buffer on its way through the leaky bucket.
struct shaped_packet {
    buffer_handle data;
    int stream_index = 0;
};

/// Takes the packets that leave a leaky bucket. Called from inside put and tick, under the caller's lock.
class leaky_bucket_output {
public:
    virtual void on_leaky_bucket_output(const shaped_packet& packet) = 0;

protected:
    ~leaky_bucket_output() = default;
};

/// Smooths the host's bursts to a fixed bitrate: packets leave while they fit the bucket and queue otherwise.
/// Owned by the stream, which serialises put, tick and reset under its send mutex. update_leak_rate alone
/// needs no lock and may be called from any thread.
class leaky_bucket {
public:
    struct options {
        int bucket_ms = 20;  ///< Depth of the bucket: the burst that passes undelayed.
        std::int64_t leak_rate_bps = 0;
        int max_queue = 0;           ///< Packets that may wait.
        bool flush_allowed = false;  ///< A full queue pushes its oldest packet out instead of refusing.
        int queue_ms = 0;            ///< When positive, replaces max_queue by this much of the leak rate.
    };

    enum class put_mode {
        queued,  ///< The packet waits for its turn.
        direct,  ///< The packet leaves at once and only counts against those that wait.
    };

    enum class put_result {
        taken,
        flushed,  ///< Taken, but the oldest packet had to leave ahead of its time.
        refused,  ///< The queue is full; the packet was not taken.
    };

    /// `output` must outlive every put and tick.
    leaky_bucket(const options& settings, leaky_bucket_output& output);

    put_result put(shaped_packet packet, put_mode mode = put_mode::queued);

    /// Releases the queued packets that fit by now and returns their number.
    int tick();

    /// Takes effect at the next put or tick. The rate changes under the sink mutex, and the output takes that
    /// mutex under the send mutex, so asking for the send mutex here would deadlock.
    void update_leak_rate(std::int64_t leak_rate_bps);

    /// Drops the queued packets and empties the bucket.
    void reset();

private:
    static constexpr std::int64_t no_pending_rate = -1;

    /// The bucket as it stands at one instant.
    struct reading {
        std::int64_t now_90khz;
        std::int64_t since_commit_90khz;
        std::int64_t level_bytes;
    };

    void set_leak_rate(std::int64_t leak_rate_bps);
    void apply_pending_rate();
    put_result make_room();
    reading read_level(int popped) const;
    bool is_queue_full() const;
    void release_head();

    leaky_bucket_output& m_output;
    const int m_bucket_ms;
    const int m_queue_ms;
    const bool m_flush_allowed;
    const std::int64_t m_commit_interval_90khz;

    std::atomic<std::int64_t> m_pending_rate_bps{no_pending_rate};
    std::int64_t m_leak_rate_bytes_per_sec = 0;
    std::int64_t m_capacity_bytes = 0;
    std::int64_t m_max_queue;

    std::deque<shaped_packet> m_queue;
    std::int64_t m_level_bytes = 0;  ///< The level at the last commit, plus what has left since.
    std::optional<std::int64_t> m_last_commit_90khz;
};

}  // namespace vemo
