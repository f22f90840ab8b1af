#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ts/source/pcr_block.h"
#include "ts/source/pcr_follower.h"

namespace vemo {

/// Paces a transport stream by its own PCR. Buffers go in as they come, and a thread of the smoother's lets
/// those between two PCRs out evenly over the time between them, a latency after the earliest arrivals.
/// The stream is cut into runs at every jump of the PCR, and each run has its own mapping to the local clock.
/// Buffers that no PCR follows leave unpaced, a second after the latency has passed.
///
/// Owned by the transport-stream source, which must not destroy it from its output. put() and stop() may come
/// from any thread. The mutex is held only to move buffers, never while the output runs, so a slow output
/// does not hold up put().
class pcr_smoother {
public:
    struct options {
        std::string id{};
        std::int32_t latency_ms = 0;
        /// Follows the arrival of every PCR. Otherwise a run's clock is set once, when it starts to play.
        bool continuous_sync = true;
        std::uint16_t pcr_pid = 0;  ///< The only PID whose PCRs count; 0 for any.
        int idle_wait_ms = 1;
        /// Without a thread the owner calls work().
        bool own_thread = true;
        /// The thread does nothing until open_gate().
        bool start_gate = false;
        /// After running dry, waits for the latency before it plays again.
        bool underflow_hold = false;
        int continuity_window = 100;  ///< Groups of ten PCRs.
        std::int32_t max_kbps = 200'000;
        std::int32_t fallback_kbps = 40'000;
    };

    struct put_options {
        packet_labels labels{};
        /// Whether the time of this buffer's arrival says anything about the sender's clock.
        bool sync = true;
        /// Receives the buffer's PCR, if it has one.
        std::int64_t* pcr_out = nullptr;
    };

    pcr_smoother(packet_output& output, options settings);
    ~pcr_smoother();

    /// False when the buffer was refused: there is no room, or the smoother has stopped.
    bool put(buffer_handle buffer, const put_options& how);
    void open_gate() { m_gate_open = true; }
    /// Waits for the thread and lets go of every buffer. From the output it only tells the thread to end.
    void stop();

    /// Lets out the buffers that are due. True when there will be more to do soon.
    bool work();

private:
    using run_pointer = std::shared_ptr<pcr_continuity>;

    // The side of put(). These need the mutex.
    bool follow_pcr(paced_packet& packet, bool sync);
    bool start_run(const char* refusal);
    bool refuse(const char* reason);
    void restart_sync_after_stall(std::int64_t previous_pcr);
    void update_sync(std::int64_t pcr);

    // The side of work().
    void thread();
    bool guarded_work();
    bool holds_for_underflow();
    bool play_block();
    void flush_excess();
    void output_next(bool skip);
    bool advance_to_next_block();
    bool has_waited_too_long(const paced_packet& packet) const;
    bool release_unpaced();

    // These need the mutex too.
    bool take_next_run();
    bool waits_for_sync() const;
    bool build_block(bool run_is_new);
    void close_block(std::int64_t pcr, bool run_is_new);
    void finish_run();
    void report_partial_block(bool popped);

    packet_output& m_output;
    const options m_options;
    std::atomic<std::int64_t> m_total_packets{0};

    std::mutex m_mutex;  ///< Guards the members up to the block, and the runs themselves.
    pcr_follower m_follower;
    std::deque<run_pointer> m_waiting_runs;
    run_pointer m_next;     ///< The run being filled.
    run_pointer m_current;  ///< The run being played. Only work() replaces it.
    std::int64_t m_dropped_put = 0;

    pcr_block m_block;
    std::int64_t m_dropped = 0;
    bool m_flushing = false;
    bool m_drop_warned = false;
    bool m_unpaced_warned = false;
    bool m_partial_warned = false;
    std::optional<std::int64_t> m_underflow_since_ms;

    std::atomic<bool> m_gate_open;
    std::atomic<bool> m_stopping{false};
    std::mutex m_stop_mutex;  ///< Lets only one caller join the thread.
    std::thread m_thread;
};

}  // namespace vemo
