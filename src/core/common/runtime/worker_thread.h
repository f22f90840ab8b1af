#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/asio.h"
#include "core/common/runtime/live_counter.h"

namespace vemo {

/// The event thread of one stream. In every cycle it runs its jobs and then the event loop's ready handlers.
/// Jobs are polled, about every millisecond; a worker without any sleeps until its event loop has work.
/// Must be owned by a shared_ptr, because its thread keeps it alive.
///
/// Every call may come from any thread. From outside, pause(), stop() and restart() wait for the thread, so
/// the caller must hold no lock that a job or handler needs. From a job or handler they return at once and
/// take effect when the cycle ends.
class worker_thread : public std::enable_shared_from_this<worker_thread> {
public:
    /// Returns how much work it did. The thread rests only after a cycle without work.
    using job = std::function<int()>;
    using task = std::function<void()>;

    struct options {
        /// No thread is started: the owner calls run_one(), from one thread at a time.
        bool caller_driven = false;
        /// The event loop to drive; a new one when empty.
        std::shared_ptr<io_context> io_service;
        std::string name;
    };

    worker_thread() : worker_thread(options{false, nullptr, {}}) {}
    explicit worker_thread(options settings);
    ~worker_thread();

    io_context& io() const { return *m_io_service; }
    /// For objects with sockets or timers that may outlive the worker: they must not outlive the loop.
    const std::shared_ptr<io_context>& io_service() const { return m_io_service; }

    void start() { resume(); }
    /// Runs the worker, unless it is running.
    void resume();
    /// Ends the thread and keeps the jobs.
    void pause(bool quiet = false);
    /// Pauses, drops all jobs but the exit jobs, and runs the handlers that are ready.
    void stop(bool quiet = false);
    /// Stops and resumes. Owners add their jobs again afterwards.
    void restart();

    /// One cycle. Returns its work count, which is 0 on a worker that is not running.
    std::int64_t run_one();

    /// Runs in every cycle.
    void add_job(job work);
    /// Runs every `period`; being late does not add runs.
    void add_periodic_job(std::chrono::milliseconds period, job work);
    /// Runs once, after `delay`.
    void add_timed_job(std::chrono::milliseconds delay, job work);
    /// Runs once, in the next cycle.
    void add_once_job(task work);
    /// Runs whenever the thread leaves or restarts.
    void add_exit_job(task work);

    bool running() const { return !m_done; }
    /// True in one of this worker's jobs or handlers.
    bool on_own_thread() const;
    /// The kernel's id of the thread that ran last; 0 before the first.
    int get_thread_id() const { return m_thread_id; }

private:
    struct scheduled_job {
        job work;
        std::int64_t period_ms = 0;
    };
    using schedule = std::multimap<std::int64_t, scheduled_job>;
    using job_list = std::shared_ptr<const std::vector<job>>;
    using work_guard = asio::executor_work_guard<io_context::executor_type>;

    void thread();
    /// Runs the exit jobs; true when the thread is to go on because it was restarted from within.
    bool finish_run();
    void run_exit_jobs();
    void rest();
    /// Whether only the event loop can bring new work. Needs m_mutex, as does wake().
    bool may_wait_in_loop() const;
    void wake();

    std::int64_t run_due_jobs(schedule& jobs, std::int64_t now);
    std::int64_t run_cycle_jobs();
    std::int64_t run_once_jobs();
    std::int64_t poll(std::int64_t work);
    void poll_pending();

    // The *_outside functions need m_control_mutex.
    void resume_outside();
    void pause_outside(bool quiet);
    void stop_outside(bool quiet);
    void pause_inside(bool quiet);
    void drop_jobs();

    live_counter<worker_thread> m_live;
    const bool m_caller_driven;
    const bool m_owns_loop;
    const std::string m_name;
    const std::shared_ptr<io_context> m_io_service;

    /// Serialises the calls from outside, and is held while they wait for the thread.
    std::mutex m_control_mutex;
    std::thread m_thread;
    std::optional<work_guard> m_work;
    std::atomic<int> m_thread_id{0};
    std::atomic<bool> m_done{true};

    /// Guards the members below. Never held while a job runs.
    std::mutex m_mutex;
    /// A restart was asked for from within.
    bool m_restart = false;
    /// Someone outside has ended this run, which no restart from within may undo.
    bool m_ended_from_outside = true;
    /// The thread is in the event loop, and sees neither new jobs nor a stop unless it is woken.
    bool m_waiting = false;
    schedule m_periodic_jobs;
    schedule m_timed_jobs;
    job_list m_cycle_jobs;
    std::vector<task> m_once_jobs;
    std::vector<task> m_exit_jobs;
};

}  // namespace vemo
