/*
 * The worker is tested in two ways. In the caller-driven tests it has no loop of its own to wait
 * for: the test calls run_one and moves the clock, so order and counts are exact. The others use a
 * real thread and cover restarting, sleeping and destruction, where the outcome is awaited through
 * atomics, promises or the thread's id.
 */
#include "core/common/runtime/worker_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <fstream>
#include <future>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::wait_until;

// The clock is declared before the worker, so it is in place when the worker is built and is
// removed only after the fixture's reference to the worker is gone.
class caller_driven_worker : public testing::Test {
protected:
    caller_driven_worker() { worker->start(); }

    test::manual_clock time;
    std::shared_ptr<worker_thread> worker =
        std::make_shared<worker_thread>(worker_thread::options{.caller_driven = true});
};

TEST_F(caller_driven_worker, jobs_and_timers_follow_the_clock)
{
    std::string ran;
    // The comma makes the job return 1, its amount of work, which run_one adds to its result.
    worker->add_periodic_job(10ms, [&] { return ran += 'p', 1; });
    worker->add_timed_job(15ms, [&] { return ran += 't', 1; });
    worker->add_once_job([&] { ran += 'o'; });
    timer long_wait(worker->io(), 25s);
    long_wait.async_wait([&](const error_code&) { ran += 'T'; });

    EXPECT_EQ(worker->run_one(), 1);
    EXPECT_EQ(worker->run_one(), 0);
    time.advance(24999ms);
    worker->run_one();
    // After 24999 ms the 10 ms job has missed many turns but makes up for only one.
    EXPECT_EQ(ran, "opt") << "a late periodic job runs once";
    time.advance(1ms);
    worker->run_one();
    // The periodic job stays quiet although 25000 is a multiple of 10: its next turn counts from
    // the late run 1 ms ago.
    EXPECT_EQ(ran, "optT");
}

TEST_F(caller_driven_worker, neither_jobs_nor_handlers_starve_the_others)
{
    int handlers = 0;
    for (int i = 0; i < 50; ++i) asio::post(worker->io(), [&] { ++handlers; });
    // One call runs at most 20 of the waiting handlers.
    EXPECT_EQ(worker->run_one(), 20);
    worker->add_job([] { return 25; });
    // The job's 25 use up the allowance, yet one handler still gets its turn: 25 + 1 = 26. That
    // leaves 29 handlers for the stop.
    EXPECT_EQ(worker->run_one(), 26);
    worker->stop();
    EXPECT_EQ(handlers, 50) << "stopping runs what is ready";
}

TEST_F(caller_driven_worker, exceptions_are_logged_and_the_work_goes_on)
{
    test::log_capture log(log_level::error);
    bool reached = false;
    worker->add_job([]() -> int { throw std::runtime_error("job"); });
    // An int is no std::exception, so this takes the branch that logs an unknown exception.
    asio::post(worker->io(), [] { throw 7; });
    EXPECT_EQ(worker->run_one(), 2);
    // The first handler throws while stop drains the queue; the second must still run.
    asio::post(worker->io(), [] { throw std::runtime_error("drained"); });
    asio::post(worker->io(), [&] { reached = true; });
    worker->stop();
    EXPECT_TRUE(reached);
    for (const char* text : {"caught exception job", "caught unknown exception.", "caught exception drained"})
        EXPECT_EQ(log.count(text), 1) << text;
}

TEST(worker_thread, a_restart_from_within_keeps_the_thread_and_drops_the_jobs)
{
    auto worker = std::make_shared<worker_thread>();
    std::atomic<int> exits = 0, restarts = 0;
    worker->add_exit_job([] { throw std::runtime_error("must not stop the next one"); });
    worker->add_exit_job([&] { ++exits; });
    worker->start();
    const int first_thread = worker->get_thread_id();

    // The restart drops this very job. If it survived, it would restart the worker over and over,
    // and the count would pass 1.
    worker->add_job([&] { return worker->restart(), ++restarts; });
    ASSERT_TRUE(wait_until([&] { return exits == 1 && worker->running(); }));
    std::promise<int> ran_on;
    asio::post(worker->io(), [&] { ran_on.set_value(gettid()); });
    EXPECT_EQ(ran_on.get_future().get(), first_thread);
    EXPECT_EQ(restarts, 1);

    worker->restart();
    EXPECT_NE(worker->get_thread_id(), first_thread);
    worker->stop();
    // Exit jobs outlive restarts, unlike ordinary jobs: they ran for the restart from within, the
    // one from outside and the final stop.
    EXPECT_EQ(exits, 3);
}

TEST(worker_thread, without_jobs_it_sleeps_until_there_is_something_to_do)
{
    auto worker = std::make_shared<worker_thread>();
    std::atomic<int> runs = 0;
    // Returning 0 reports no work done, so the job itself gives the thread no reason to stay
    // awake.
    const auto count = [&] { return ++runs, 0; };
    const std::function<void()> ways_to_wake[] = {
        [&] { worker->add_job(count); },
        [&] { worker->add_periodic_job(1ms, count); },
        [&] { worker->add_timed_job(1ms, count); },
        [&] { worker->add_once_job(count); },
        [&] {
            asio::post(worker->io(), [] { throw std::runtime_error("must not end the thread"); });
            asio::post(worker->io(), count);
        },
    };
    const auto waits_in_loop = [&] {
        // The file starts with the number of the system call the thread is blocked in. For a
        // running thread it holds a word instead, the extraction fails, and the result does not
        // equal SYS_futex.
        long call = -1;
        std::ifstream("/proc/self/task/" + std::to_string(worker->get_thread_id()) + "/syscall") >> call;
        return call == SYS_futex;  // a loop without sockets or timers waits on a condition variable
    };
    for (const auto& wake : ways_to_wake) {
        // This starts the worker in the first round and removes the previous round's jobs in later
        // ones. The counter is reset only afterwards, because an old job may run until then.
        worker->restart();
        runs = 0;
        // The thread has to be seen asleep first; otherwise it might find the new work without
        // having been woken.
        EXPECT_TRUE(wait_until(waits_in_loop));
        wake();
        EXPECT_TRUE(wait_until([&] { return runs > 0; })) << &wake - ways_to_wake;
    }
    EXPECT_TRUE(wait_until(waits_in_loop));
    worker->stop();
}

TEST(worker_thread, a_restart_waits_for_a_thread_that_stopped_itself)
{
    auto worker = std::make_shared<worker_thread>();
    worker->start();
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> stopped = false, left = false;
        // The round is copied, but the flags are captured by reference and live on the test's
        // stack, so the handler must have finished before the round ends.
        asio::post(worker->io(), [&, round] {
            round % 2 ? worker->stop() : worker->restart();
            stopped = true;
            // The pause holds the thread inside its handler after it has stopped itself. A restart
            // that did not wait for it would return with the second flag still false.
            sleep_ms(2);
            left = true;
        });
        while (!stopped) std::this_thread::yield();
        worker->restart();
        ASSERT_TRUE(left);
    }
    worker->stop();
}

TEST(worker_thread, its_own_thread_may_drop_the_last_reference)
{
    auto worker = std::make_shared<worker_thread>();
    worker->start();
    // A raw pointer, since a captured shared_ptr would be one more reference and keep the worker
    // alive.
    asio::post(worker->io(), [worker = worker.get()] { worker->stop(); });
    worker.reset();
    // The object may be destroyed on its own thread after the reset has returned, so the count is
    // awaited. It includes workers of earlier tests, which must be gone as well.
    EXPECT_TRUE(wait_until([] { return live_counter<worker_thread>::count() == 0; }));
}

}  // namespace
}  // namespace vemo
