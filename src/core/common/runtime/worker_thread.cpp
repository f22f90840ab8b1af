/*
 * Drives an event loop together with several job lists, on a thread of its own or in the caller's
 * run_one(). thread() repeats run_one() until m_done is set, then finish_run() drains the loop and
 * decides whether to go on. Control calls split in two: from within they only set flags that the
 * cycle picks up, while from outside they take m_control_mutex and join the thread. m_mutex guards
 * the lists and flags and is released before a job runs, so that jobs may add jobs or stop the
 * worker.
 */
#include "core/common/runtime/worker_thread.h"

#include <unistd.h>

#include <future>

#include "core/common/runtime/logger.h"

namespace vemo {
namespace {

/// A cycle stops polling at this work count, so that a busy socket cannot starve the jobs.
constexpr std::int64_t max_work_per_cycle = 20;
// After this many busy cycles in a row the thread rests once even though there is work.
constexpr int max_busy_cycles = 5000;
constexpr int max_drain_passes = 100;

/// Marks the calling thread as being inside a worker. Scopes nest, as when a handler of one stream closes
/// another.
class inside_worker {
public:
    // m_outer has already copied the previous innermost scope when this body runs, because member
    // initialisers come first. The scopes thus form a list on the stack, and must end in reverse
    // order.
    explicit inside_worker(const worker_thread* worker) : m_worker(worker) { t_innermost = this; }
    inside_worker(const inside_worker&) = delete;
    ~inside_worker() { t_innermost = m_outer; }

    static bool holds_for(const worker_thread* worker)
    {
        for (const inside_worker* scope = t_innermost; scope; scope = scope->m_outer)
            if (scope->m_worker == worker) return true;
        return false;
    }

private:
    static inline thread_local const inside_worker* t_innermost = nullptr;
    const worker_thread* m_worker;
    const inside_worker* m_outer = t_innermost;
};

/// Runs a job or handler and returns its work count. One that throws has done one unit of work.
template <class Work>
std::int64_t run_guarded(Work&& work)
{
    try {
        return static_cast<std::int64_t>(work());
    } catch (const std::exception& error) {
        VEMO_LOG(error, general) << "worker_thread::run_one - caught exception " << error.what();
    } catch (...) {
        VEMO_LOG(error, general) << "worker_thread::run_one - caught unknown exception.";
    }
    // A 0 here would tell poll() and poll_pending() that no handler was ready, and they would end
    // with others still waiting.
    return 1;
}

}  // namespace

// Members are initialised in the order of their declaration, so m_owns_loop must stay declared
// before m_io_service, whose initialiser moves the pointer out of the settings.
worker_thread::worker_thread(options settings)
    : m_caller_driven(settings.caller_driven),
      m_owns_loop(!settings.io_service),
      m_name(std::move(settings.name)),
      m_io_service(settings.io_service ? std::move(settings.io_service) : std::make_shared<io_context>()),
      m_work(m_io_service->get_executor())
{
    VEMO_LOG(debug, general) << "worker_thread::worker_thread created. objcount=" << m_live.count();
}

worker_thread::~worker_thread()
{
    VEMO_LOG(debug, general) << "worker_thread::~worker_thread created. objcount=" << m_live.others();
    try {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // The thread held the last reference and has nothing left to do but return.
            VEMO_LOG(debug, general) << "worker_thread::pause - detaching; created=1";
            m_thread.detach();
        }
        stop(true);
    } catch (const std::exception& error) {
        VEMO_LOG(info, general) << "worker_thread::~worker_thread exception caught. ex=" << error.what();
    } catch (...) {
        VEMO_LOG(info, general) << "worker_thread::~worker_thread exception caught";
    }
    VEMO_LOG(debug, general) << "worker_thread::~worker_thread stop done";
}

bool worker_thread::on_own_thread() const
{
    return inside_worker::holds_for(this);
}

void worker_thread::resume()
{
    if (on_own_thread()) {
        std::lock_guard lock(m_mutex);
        // On a running worker this stores false, so the call does nothing. After a pause or stop
        // from within it stores true, which finish_run() acts on.
        m_restart = m_done;
        return;
    }
    std::lock_guard control(m_control_mutex);
    resume_outside();
}

void worker_thread::pause(bool quiet)
{
    // A call from within must not take m_control_mutex: a caller outside may hold it while joining
    // this very thread, and both would wait for ever.
    if (on_own_thread()) return pause_inside(quiet);
    std::lock_guard control(m_control_mutex);
    pause_outside(quiet);
}

void worker_thread::stop(bool quiet)
{
    if (on_own_thread()) {
        pause_inside(quiet);
        drop_jobs();
        return;
    }
    std::lock_guard control(m_control_mutex);
    stop_outside(quiet);
}

void worker_thread::restart()
{
    if (on_own_thread()) {
        // stop() comes first, because resume() asks for a restart only if m_done is set. The lists
        // are emptied here and now, so jobs added after this call belong to the next run.
        stop();
        resume();
        return;
    }
    // One lock spans both steps, so no other call from outside can come between them. The mutex is
    // not recursive, hence the *_outside functions instead of stop() and resume().
    std::lock_guard control(m_control_mutex);
    stop_outside(false);
    resume_outside();
}

void worker_thread::resume_outside()
{
    if (!m_done) return;
    if (m_thread.joinable()) {
        VEMO_LOG(debug, general) << "worker_thread::resume - creating a new thread. old thread ID="
                                 << std::hex << m_thread.get_id();
        pause_outside(true);  // it stopped itself and may still be leaving
    }
    // Taken before any flag changes: it throws if no shared_ptr owns the worker, and the worker
    // then still counts as stopped.
    auto self = m_caller_driven ? nullptr : shared_from_this();
    {
        std::lock_guard lock(m_mutex);
        m_done = m_restart = m_ended_from_outside = false;
    }
    // The guard keeps the loop from stopping when it runs out of work, so that a wait in rest()
    // can last until a handler is ready.
    m_work.emplace(m_io_service->get_executor());
    VEMO_LOG(debug, general) << "worker_thread::resume - created new work - m_done=" << m_done;
    if (m_caller_driven) return;

    std::promise<int> started;
    std::future<int> thread_id = started.get_future();
    try {
        m_thread = std::thread([self = std::move(self), started = std::move(started)]() mutable {
            self->m_thread_id = gettid();
            started.set_value(self->m_thread_id);
            self->thread();
        });
    } catch (...) {
        // No thread was started, so the worker must count as stopped again, or a later resume()
        // would return without trying.
        m_done = true;
        throw;
    }
    // Once this returns, get_thread_id() gives the id of the new thread.
    thread_id.wait();
    VEMO_LOG(debug, general) << "worker_thread::resume - thread created. new thread ID=" << std::hex
                             << m_thread.get_id();
}

void worker_thread::pause_inside(bool quiet)
{
    if (!quiet)
        VEMO_LOG(debug, general) << "worker_thread::pause self=1 destructor=0 done=" << m_done
                                 << " created=0";
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_restart = false;
}

void worker_thread::pause_outside(bool quiet)
{
    if (!quiet)
        VEMO_LOG(debug, general) << "worker_thread::pause self=0 destructor=0 done=" << m_done
                                 << " created=0";
    {
        std::lock_guard lock(m_mutex);
        if (!quiet)
            VEMO_LOG(debug, general) << "worker_thread::pause locked. done=" << m_done
                                     << " created=0 restart=" << m_restart;
        // Set under the lock that rest() holds while it checks m_done and sets m_waiting. The
        // thread therefore either sees the stop or is marked as waiting and gets woken.
        m_done = m_ended_from_outside = true;
        wake();
    }
    if (!quiet) VEMO_LOG(debug, general) << "worker_thread::pause - joining; created=" << m_thread.joinable();
    if (m_thread.joinable()) m_thread.join();
}

void worker_thread::stop_outside(bool quiet)
{
    if (!quiet) VEMO_LOG(debug, general) << "worker_thread::stop()";
    pause_outside(quiet);
    // The thread is gone, so this caller stands in for it. A handler below that calls pause() or
    // stop() then takes the inside path and does not lock m_control_mutex, which this thread
    // already holds.
    const inside_worker scope(this);
    drop_jobs();
    m_work.reset();
    poll_pending();
    if (!quiet) VEMO_LOG(debug, general) << "worker_thread::stop() done";
}

void worker_thread::drop_jobs()
{
    // Destroyed after the lock is released: a job may hold the last reference to anything.
    std::tuple<schedule, schedule, job_list, std::vector<task>> dropped;
    auto jobs = std::tie(m_periodic_jobs, m_timed_jobs, m_cycle_jobs, m_once_jobs);
    std::lock_guard lock(m_mutex);
    dropped = std::apply([](auto&... list) { return std::tuple{std::exchange(list, {})...}; }, jobs);
}

// Builds a new list instead of changing the old one, which run_cycle_jobs() may be walking without
// the lock. The new job first runs in a later cycle.
void worker_thread::add_job(job work)
{
    std::lock_guard lock(m_mutex);
    auto jobs = m_cycle_jobs ? *m_cycle_jobs : std::vector<job>{};
    jobs.push_back(std::move(work));
    m_cycle_jobs = std::make_shared<const std::vector<job>>(std::move(jobs));
    wake();
}

void worker_thread::add_periodic_job(std::chrono::milliseconds period, job work)
{
    // At least 1 ms, because a period of 0 marks a job that runs once. The first run comes one
    // period from now.
    const std::int64_t period_ms = std::max(period, 1ms).count();
    std::lock_guard lock(m_mutex);
    m_periodic_jobs.emplace(now_ms() + period_ms, scheduled_job{std::move(work), period_ms});
    wake();
}

void worker_thread::add_timed_job(std::chrono::milliseconds delay, job work)
{
    std::lock_guard lock(m_mutex);
    m_timed_jobs.emplace(now_ms() + delay.count(), scheduled_job{std::move(work)});
    wake();
}

void worker_thread::add_once_job(task work)
{
    std::lock_guard lock(m_mutex);
    m_once_jobs.push_back(std::move(work));
    wake();
}

// Needs no wake(), since exit jobs give a waiting thread nothing to do.
void worker_thread::add_exit_job(task work)
{
    std::lock_guard lock(m_mutex);
    m_exit_jobs.push_back(std::move(work));
}

void worker_thread::thread()
{
    VEMO_LOG(debug, general) << "worker_thread::thread - started";
    // Covers what runs outside run_one(): the handler that rest() waits for, the final drain and
    // the exit jobs.
    const inside_worker scope(this);
    int busy_cycles = 0;
    while (!m_done || finish_run()) {
        if (run_one() > 0 && ++busy_cycles < max_busy_cycles) continue;
        busy_cycles = 0;
        rest();
    }
}

void worker_thread::rest()
{
    // m_waiting is set before the lock is released, so a job added from then on stops the loop,
    // and run_one() returns at once even if it has not begun to wait.
    std::unique_lock lock(m_mutex);
    if (m_done) return;
    m_waiting = may_wait_in_loop();
    lock.unlock();
    if (!m_waiting) return sleep_1ms();

    run_guarded([this] { return m_io_service->run_one(); });
    lock.lock();
    m_waiting = false;
}

bool worker_thread::may_wait_in_loop() const
{
    // Another driver of a shared loop could undo a wake(), and a replaced clock jumps without notice.
    return m_owns_loop && !clock::is_replaced() && !m_cycle_jobs && m_once_jobs.empty() &&
           m_timed_jobs.empty() && m_periodic_jobs.empty();
}

void worker_thread::wake()
{
    // A stopped loop stays so until the next poll, so this also reaches a thread that is about to wait.
    if (m_waiting) m_io_service->stop();
}

bool worker_thread::finish_run()
{
    VEMO_LOG(debug, general) << "worker_thread::thread - leaving thread, doing exit jobs";
    poll_pending();
    if (!m_caller_driven) run_exit_jobs();

    // Decided under the lock: a pause from outside either came first and is seen here, or comes
    // later and sets m_done again after this function has cleared it.
    std::lock_guard lock(m_mutex);
    if (!std::exchange(m_restart, false) || m_ended_from_outside) return false;
    VEMO_LOG(debug, general) << "worker_thread::thread - restarting...";
    m_done = false;
    return true;
}

void worker_thread::run_exit_jobs()
{
    std::unique_lock lock(m_mutex);
    // A copy, so the list stays for the next exit and a job may add another without disturbing
    // this pass.
    const std::vector<task> jobs = m_exit_jobs;
    lock.unlock();

    int number = 0;
    for (const task& work : jobs) {
        ++number;
        VEMO_LOG(debug, general) << "worker_thread::thread - doing exit job " << number;
        try {
            work();
        } catch (const std::exception& error) {
            VEMO_LOG(debug, general) << "worker_thread::thread - exit job " << number
                                     << " throw exception - ex=" << error.what();
        } catch (...) {
            VEMO_LOG(debug, general) << "worker_thread::thread - exit job " << number << " throw exception";
        }
        VEMO_LOG(debug, general) << "worker_thread::thread - exit job " << number << " done.";
    }
    VEMO_LOG(debug, general) << "worker_thread::thread - exit jobs done";
}

std::int64_t worker_thread::run_one()
{
    if (m_done) return 0;
    const inside_worker scope(this);
    // Read once for the whole cycle. A periodic job that has run is due at least 1 ms after this
    // time, so it cannot run twice in one cycle and the loop over due jobs ends.
    const std::int64_t now = now_ms();
    std::int64_t work = run_due_jobs(m_periodic_jobs, now);
    work += run_due_jobs(m_timed_jobs, now);
    work += run_cycle_jobs();
    work += run_once_jobs();
    work = poll(work);
    // Without a thread, the end of the cycle is where a stop or restart from within takes effect.
    if (m_caller_driven && m_done) finish_run();
    return work;
}

// The next run counts from now, not from the time that was missed. A job with a period of 40 that
// was due at 1000 and runs at 1100 is next due at 1140; the turns at 1040 and 1080 are not made
// up.
std::int64_t worker_thread::run_due_jobs(schedule& jobs, std::int64_t now)
{
    std::int64_t work = 0;
    while (!m_done) {
        std::unique_lock lock(m_mutex);
        if (jobs.empty() || jobs.begin()->first > now) break;
        const scheduled_job due = std::move(jobs.extract(jobs.begin()).mapped());
        // Scheduled again before it runs, so that a stop from within the job drops it like any other.
        if (due.period_ms > 0) jobs.emplace(now + due.period_ms, due);
        lock.unlock();
        work += run_guarded(due.work);
    }
    return work;
}

std::int64_t worker_thread::run_cycle_jobs()
{
    std::unique_lock lock(m_mutex);
    // Sharing the list keeps it, and the job being run, alive if that job adds another or stops
    // the worker.
    const job_list jobs = m_cycle_jobs;
    lock.unlock();
    if (!jobs) return 0;

    std::int64_t work = 0;
    for (const job& cycle_job : *jobs) {
        if (m_done) break;
        work += run_guarded(cycle_job);
    }
    return work;
}

std::int64_t worker_thread::run_once_jobs()
{
    if (m_done) return 0;
    std::unique_lock lock(m_mutex);
    // Takes the whole list, so a job added by one of these waits for the next cycle.
    const std::vector<task> jobs = std::exchange(m_once_jobs, {});
    lock.unlock();

    for (const task& once_job : jobs) {
        if (m_done) break;
        run_guarded([&] { return once_job(), 0; });
    }
    return std::ssize(jobs);
}

std::int64_t worker_thread::poll(std::int64_t work)
{
    while (!m_done) {
        // A stopped loop runs nothing, and wake() may have left it stopped.
        if (m_io_service->stopped()) m_io_service->restart();
        if (run_guarded([this] { return m_io_service->poll_one(); }) == 0) break;
        // The count starts with the work of the jobs. After 0 from the jobs up to 20 handlers run;
        // after 25, one ready handler still gets its turn before the cycle ends.
        if (++work < max_work_per_cycle) continue;
        VEMO_LOG(debug, general) << "worker_thread::run_one() io_servce, polled=1 total=" << work;
        break;
    }
    return work;
}

void worker_thread::poll_pending()
{
    // An exception cuts a pass short but counts as work, so another pass picks up the remaining
    // handlers. The limit ends the drain even if each pass finds something to do.
    for (int pass = 0; pass < max_drain_passes; ++pass) {
        if (pass > 0) VEMO_LOG(debug, general) << "worker_thread::thread performing poll " << pass;
        m_io_service->restart();
        if (run_guarded([this] { return m_io_service->poll(); }) == 0) break;
    }
}

}  // namespace vemo
