/*
 * Checks a worker thread pool, task groups run on it, and a manually driven executor with its own
 * clock. Pool tests cover first-in, first-out order on one worker, a destructor that still runs
 * queued jobs, errors kept with their own jobs, a caller running queued jobs itself, and threads
 * the system refuses to start. Task group tests nest groups on a single busy worker and check the
 * order of results and errors. Executor tests post jobs and timers and check that nothing runs
 * until the test drains or advances the executor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/OutOfMemory.hpp"
#include "Platform/Foundation/TaskPool.hpp"
#include "RefusedThreads/RefusedThreads.hpp"

namespace {

using namespace std::chrono_literals;
using foundation::ManualExecutor;
using foundation::TaskPool;

// Waits with a bound so a deadlock fails the test instead of hanging it.
template <class T>
T getWithin(std::future<T>& future, std::chrono::seconds limit = 10s) {
    // On timeout the test aborts: calling get on a future that never becomes ready would block the
    // run forever.
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out: deadlock?";
        std::abort();
    }
    return future.get();
}

TEST(TaskPool, RunsJobsInOrderAndFinishesTheQueueWhenDestroyed) {
    std::vector<int> order;
    std::atomic<bool> onWorker{true};
    {
        TaskPool pool(1);
        EXPECT_EQ(pool.threadCount(), 1u);
        EXPECT_FALSE(pool.isWorkerThread());
        // This sleeping job keeps the fifty later jobs queued when the pool leaves scope, so the
        // destructor must still run them, in posting order, for order to equal 0..49.
        pool.post([] { std::this_thread::sleep_for(20ms); });  // keeps the rest queued at destruction
        for (int i = 0; i < 50; ++i)
            pool.post([&, i] {
                order.push_back(i);
                // The check runs inside the job, so a false here means some thread other than this
                // pool's worker ran it.
                if (!pool.isWorkerThread()) onWorker = false;
            });
    }
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(onWorker);

    TaskPool a(1), b(1);
    // isWorkerThread is per pool: a's worker is not one of b's, so the pair is (true, false).
    auto crossCheck = a.submit([&] { return std::make_pair(a.isWorkerThread(), b.isWorkerThread()); });
    EXPECT_EQ(getWithin(crossCheck), std::make_pair(true, false));
}

TEST(TaskPool, ErrorsStayWithTheirJobs) {
    TaskPool pool(1);
    // The exception has no future to reach; the later submits completing shows the worker lived
    // on.
    pool.post([] { throw std::runtime_error("posted job fails"); });  // must not take the worker down
    auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    auto fine = pool.submit([] { return 7; });
    EXPECT_THROW(getWithin(failing), std::runtime_error);
    EXPECT_EQ(getWithin(fine), 7);
}

TEST(TaskPool, CallerCanRunQueuedJobsItself) {
    TaskPool pool(1);
    std::promise<void> release, started;
    auto blocker = release.get_future().share();
    pool.post([blocker, &started] {
        started.set_value();
        blocker.wait();
    });
    // Waiting here makes sure the worker has already taken the blocker off the queue, so the next
    // job can only sit in the queue.
    started.get_future().wait();
    std::thread::id ranOn;
    pool.post([&] { ranOn = std::this_thread::get_id(); });
    // The single worker is busy, so the job can only have been run by this thread.
    EXPECT_TRUE(pool.runOneQueuedJob());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The queue is empty now, so there is nothing left to run.
    EXPECT_FALSE(pool.runOneQueuedJob());
    // Lets the blocked worker return; without this it would wait on the shared future forever.
    release.set_value();
}

TEST(TaskPool, SharedPoolIsCreatedOnce) {
    std::vector<std::future<TaskPool*>> callers;
    // Eight threads race for the first call; one distinct address in the set shows a single
    // instance.
    for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [] { return &TaskPool::shared(); }));
    std::set<TaskPool*> pools;
    for (auto& c : callers) pools.insert(c.get());
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_GE((*pools.begin())->threadCount(), 2u);
    // hardware_concurrency may report 0, in which case only the previous bound constrains the
    // count.
    EXPECT_GE((*pools.begin())->threadCount(), std::thread::hardware_concurrency());
}

// A system short of memory refuses threads: a pool that started some works with those (a refused second
// start used to leave the first running while the pool unwound, which ends the process); one that
// started none says it is memory that ran out.
TEST(TaskPool, ThreadsTheSystemRefusesLeaveThePoolTheOnesItStarted) {
    if (!testsupport::RefusedThreadStarts::available()) GTEST_SKIP() << "the sanitizer's runtime starts the threads";
    std::optional<TaskPool> pool;
    {
        const testsupport::RefusedThreadStarts refused(2);
        // The pool is built while refused is alive and is used after it is gone; it must work with
        // the one thread it got.
        pool.emplace(4);
    }
    EXPECT_EQ(pool->threadCount(), 1u);
    auto job = pool->submit([] { return 7; });
    EXPECT_EQ(getWithin(job), 7);
    // With this guard alive, the construction below is expected to throw bad_alloc rather than
    // give a pool without threads.
    const testsupport::RefusedThreadStarts refused;
    try {
        TaskPool none(2);
        ADD_FAILURE() << "a pool without threads was made";
    } catch (const std::bad_alloc& shortage) {
        EXPECT_TRUE(foundation::saysOutOfMemory(shortage.what())) << shortage.what();
    }
}

TEST(TaskGroup, NestedGroupsOnOneThreadDoNotDeadlockAndKeepInputOrder) {
    TaskPool pool(1);
    // The outer job takes the only worker, so the nested groups can finish only if their waits do
    // not leave that worker idle; getWithin turns a deadlock into a failure.
    auto outer = pool.submit([&] {
        std::vector<std::function<std::vector<int>()>> children;
        for (int i = 0; i < 4; ++i)
            children.push_back([&pool, i] {
                std::vector<std::function<int()>> grandchildren;
                for (int j = 0; j < 3; ++j)
                    grandchildren.push_back([i, j] {
                        // Sleeps of 3, 2 and 1 ms make later items tend to finish first, yet child
                        // 2 must still give {20, 21, 22} in input order.
                        std::this_thread::sleep_for(std::chrono::milliseconds((3 - j)));
                        return i * 10 + j;
                    });
                return foundation::runTaskGroup(pool, std::move(grandchildren));
            });
        return foundation::runTaskGroup(pool, std::move(children));
    });
    auto result = getWithin(outer);
    ASSERT_EQ(result.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(result[i], (std::vector<int>{i * 10, i * 10 + 1, i * 10 + 2}));
}

TEST(TaskGroup, FirstErrorInInputOrderReachesTheCallerAfterAllChildrenEnd) {
    TaskPool pool(4);
    std::atomic<bool> lastFinished{false};
    // Child 2 throws logic_error at once and child 1 throws runtime_error after 20 ms; input order
    // picks "first", and a logic_error escaping would fail the test.
    std::vector<std::function<int()>> children{
        [] { return 1; },
        []() -> int {
            std::this_thread::sleep_for(20ms);
            throw std::runtime_error("first");
        },
        []() -> int { throw std::logic_error("second"); },
        [&] {
            // Ending at 40 ms, after both errors, this child proves the group waited for every
            // child before rethrowing.
            std::this_thread::sleep_for(40ms);
            lastFinished = true;
            return 4;
        },
    };
    try {
        foundation::runTaskGroup(pool, std::move(children));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_TRUE(lastFinished);
}

TEST(ManualExecutor, PostedJobsRunInOrderOnlyWhenDrained) {
    ManualExecutor executor;
    std::vector<std::string> log;
    executor.post([&] {
        log.push_back("a");
        // A job posted during a drain goes behind b, giving a, b-main, c.
        executor.post([&] { log.push_back("c"); });
    });
    executor.post([&] { log.push_back(executor.isMainThread() ? "b-main" : "b-other"); });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(executor.pendingJobs(), 2u);
    executor.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b-main", "c"}));
    // Draining runs jobs without moving the clock.
    EXPECT_EQ(executor.now(), ManualExecutor::Duration{0});

    // Another thread is the main thread only while it drives the executor.
    auto other = std::async(std::launch::async, [&] {
        // False before the drain and true inside it, as the pair expects.
        bool before = executor.isMainThread();
        bool during = false;
        executor.post([&] { during = executor.isMainThread(); });
        executor.drain();
        return std::make_pair(before, during);
    });
    EXPECT_EQ(getWithin(other), std::make_pair(false, true));
    EXPECT_TRUE(executor.isMainThread());  // the creating thread
}

TEST(ManualExecutor, TimersRunAtTheirDeadlinesInOrder) {
    ManualExecutor executor;
    std::vector<std::string> log;
    auto stamp = [&](const std::string& name) {
        log.push_back(name + "@" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(executor.now()).count()));
    };
    // Trace to 35 ms: at 10, B (with its posted job right after it), then C, then R1; the
    // cancelled timer never runs at 20, leaving R2; at 30, A then R3.
    executor.scheduleAfter(30ms, [&] { stamp("A"); });
    executor.scheduleAfter(10ms, [&] {
        stamp("B");
        executor.post([&] { stamp("posted"); });  // runs before the next timer
    });
    executor.scheduleAfter(10ms, [&] { stamp("C"); });  // same deadline: scheduling order
    int ticks = 0;
    executor.scheduleRepeating(10ms, [&] { stamp("R" + std::to_string(++ticks)); });
    auto cancelled = executor.scheduleAfter(20ms, [&] { stamp("cancelled"); });
    executor.cancel(cancelled);
    executor.cancel(9999);  // unknown: nothing happens

    executor.advance(35ms);
    EXPECT_EQ(log, (std::vector<std::string>{"B@10", "posted@10", "C@10", "R1@10", "R2@20", "A@30", "R3@30"}));
    EXPECT_EQ(executor.now(), ManualExecutor::Duration{35ms});
    EXPECT_EQ(executor.pendingTimers(), 1u);  // the repeating timer

    log.clear();
    // The repeating timer is due at 40 (10 + 3×10), not at 45, so advancing only 5 ms fires R4.
    executor.advance(5ms);  // the repeating timer keeps its phase: next at 40
    EXPECT_EQ(log, std::vector<std::string>{"R4@40"});
}

TEST(ManualExecutor, RepeatingTimerCanCancelItself) {
    ManualExecutor executor;
    int runs = 0;
    ManualExecutor::TimerID id = 0;
    // The lambda captures id by reference; it is assigned before advance runs any tick, so the
    // third run cancels the right timer.
    id = executor.scheduleRepeating(1s, [&] {
        if (++runs == 3) executor.cancel(id);
    });
    // Ten seconds would allow ten runs; the self-cancel after three leaves no timer.
    executor.advance(10s);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(ManualExecutor, WaitsForWorkPostedFromAnotherThread) {
    ManualExecutor executor;
    // Nothing was posted, so the wait ends false after 10 ms.
    EXPECT_FALSE(executor.waitForPost(10ms));
    std::atomic<bool> ranOnMain{false};
    auto result = TaskPool::shared().submit([&] {
        std::this_thread::sleep_for(20ms);
        executor.post([&] { ranOnMain = executor.isMainThread(); });
    });
    // Returns true once the pool job posts, about 20 ms in.
    EXPECT_TRUE(executor.waitForPost(10000ms));
    executor.drain();
    EXPECT_TRUE(ranOnMain);
    // Waits for the pool job so it cannot still hold references to executor after the test
    // returns.
    getWithin(result);
}

}  // namespace
