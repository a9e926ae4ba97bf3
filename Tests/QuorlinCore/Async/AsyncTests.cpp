/*
 * Exercises the async building blocks in small scenarios on one asio::io_context or a thread pool.
 * Tasks made by spawnTask are steered through TaskHandle. VirtualClock sleeps end only when
 * advance moves time. The two main executors run posted work one item at a time, in order.
 * CheckedMutex keeps a lock count per thread. Most tests spawn tasks, drive the context with poll
 * (one round of ready work) or runToEnd (drain it), and then check flags the task bodies set by
 * reference.
 */
#include "QuorlinCore/Async/AsioMainExecutor.hpp"
#include "QuorlinCore/Async/CheckedMutex.hpp"
#include "QuorlinCore/Async/Clock.hpp"
#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Async/VirtualClock.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorlin;
using namespace std::chrono_literals;

namespace {

// Runs the context until it has no work left; fails the test if that takes longer than a few
// seconds (a task that never ends).
void runToEnd(asio::io_context& io) {
    // A context that has run out of work stays stopped until restart, so each helper resets it
    // before running again.
    io.restart();
    io.run_for(5s);
    // run_for also returns when its time is up. Only a drained context reports stopped, so a task
    // still suspended fails here.
    EXPECT_TRUE(io.stopped()) << "a task is still waiting";
}

void poll(asio::io_context& io) {
    io.restart();
    io.poll();
}

} // namespace

TEST(TaskHandleTest, CancelInterruptsASuspendedSleepAndEndsTheTask) {
    asio::io_context io;
    bool reachedEnd = false;
    bool sawAbort = false;
    auto task = spawnTask(io.get_executor(), [&](TaskHandle) -> asio::awaitable<void> {
        try {
            // An hour-long sleep, so only the cancel below can end the wait, by throwing
            // operation_aborted.
            co_await systemSleep()(1h);
            reachedEnd = true;
        } catch (const boost::system::system_error& error) {
            sawAbort = error.code() == asio::error::operation_aborted;
        }
    });
    poll(io);
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    // isCancelled is already true when cancel returns, before the task has run again.
    EXPECT_TRUE(task.isCancelled());
    runToEnd(io);
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(sawAbort);
    EXPECT_FALSE(reachedEnd);
}

TEST(TaskHandleTest, BodySeesCancellationRequestedBeforeItStarts) {
    asio::io_context io;
    bool sawCancelled = false;
    auto task = spawnTask(io.get_executor(), [&](TaskHandle self) -> asio::awaitable<void> {
        sawCancelled = self.isCancelled();
        co_return;
    });
    // Cancelled before the context has run at all, so the body's first statement already sees the
    // request.
    task.cancel();
    runToEnd(io);
    EXPECT_TRUE(sawCancelled);
}

TEST(TaskHandleTest, SpawnNeverRunsTheBodyInline) {
    asio::io_context io;
    bool ran = false;
    // Spawned from inside the context's own thread, where a plain dispatch would run inline.
    asio::post(io, [&] {
        spawnTask(io.get_executor(), [&](TaskHandle) -> asio::awaitable<void> {
            ran = true;
            co_return;
        });
        // The body has not run, even though this handler runs on the context's thread; it runs
        // later, inside runToEnd.
        EXPECT_FALSE(ran);
    });
    runToEnd(io);
    EXPECT_TRUE(ran);
}

TEST(TaskHandleTest, AnEscapingExceptionEndsOnlyThatTask) {
    asio::io_context io;
    auto task = spawnTask(io.get_executor(), [](TaskHandle) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    });
    // The exception does not escape run, and the handle still reports the task finished.
    EXPECT_NO_THROW(runToEnd(io));
    EXPECT_TRUE(task.isFinished());
}

TEST(TaskHandleTest, JoinWaitsForTheTaskAndCanItselfBeCancelled) {
    asio::io_context io;
    VirtualClock clock;
    std::vector<std::string> order;
    auto worker = spawnTask(io.get_executor(), [&](TaskHandle) -> asio::awaitable<void> {
        co_await clock.sleep()(1s);
        order.push_back("worker");
    });
    auto joiner = spawnTask(io.get_executor(), [&](TaskHandle) -> asio::awaitable<void> {
        co_await worker.join();
        order.push_back("joiner");
        co_await worker.join(); // a finished task joins at once
        order.push_back("again");
    });
    bool joinAborted = false;
    auto cancelledJoiner = spawnTask(io.get_executor(), [&](TaskHandle) -> asio::awaitable<void> {
        try {
            co_await worker.join();
        } catch (const boost::system::system_error&) {
            joinAborted = true;
        }
    });
    // All three tasks are suspended: the worker on the virtual sleep, the other two on join.
    poll(io);
    EXPECT_TRUE(order.empty());
    // Cancelling this joiner aborts only its join; the worker keeps sleeping.
    cancelledJoiner.cancel();
    poll(io);
    EXPECT_TRUE(joinAborted);
    // Time reaches the worker's deadline. The joiner resumes only after the worker's push, which
    // gives the order checked below.
    clock.advance(1s);
    runToEnd(io);
    EXPECT_EQ(order, (std::vector<std::string>{"worker", "joiner", "again"}));
    // A default-constructed handle, with no task behind it, counts as finished.
    EXPECT_TRUE(TaskHandle().isFinished());
}

TEST(TaskHandleTest, CancelFromAnotherThreadWhileThePoolRunsTheTask) {
    std::atomic<int> finished{0};
    std::vector<TaskHandle> tasks;
    {
        // Three pool threads run the 32 tasks while a separate thread cancels them.
        TaskRuntime runtime(3);
        for (int i = 0; i < 32; ++i) {
            tasks.push_back(spawnTask(runtime.executor(), [&](TaskHandle self) -> asio::awaitable<void> {
                while (!self.isCancelled()) {
                    try {
                        // The catch swallows an aborted sleep so the loop checks isCancelled
                        // again. A cancel landing between two sleeps is seen at the next check.
                        co_await systemSleep()(100us);
                    } catch (const boost::system::system_error&) {
                    }
                }
                ++finished;
            }));
        }
        std::thread canceller([&] {
            for (auto& task : tasks)
                task.cancel();
        });
        canceller.join();
        // Polls isFinished for up to five seconds instead of blocking, so a stuck task fails the
        // checks below rather than hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Finished means the task has let go of the pool too, so the handles may outlive it.
        const auto allFinished = [&] {
            return std::all_of(tasks.begin(), tasks.end(),
                               [](const TaskHandle& task) { return task.isFinished(); });
        };
        while (!allFinished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    // Checked after runtime's scope has ended; the handles are still queried past it.
    EXPECT_EQ(finished.load(), 32);
    for (auto& task : tasks)
        EXPECT_TRUE(task.isFinished());
}

TEST(VirtualClockTest, SleepsEndWhenTimeReachesTheirDeadlineEarliestFirst) {
    asio::io_context io;
    VirtualClock clock;
    std::vector<int> woke;
    for (int seconds : {4, 1, 2}) {
        spawnTask(io.get_executor(), [&, seconds](TaskHandle) -> asio::awaitable<void> {
            co_await clock.sleep()(std::chrono::seconds(seconds));
            woke.push_back(seconds);
        });
    }
    poll(io);
    EXPECT_EQ(clock.pendingSleeps(), 3u);
    // At 1.5 seconds only the 1-second sleep is due. The further 10 seconds bring time to 11.5
    // seconds, past the 2- and 4-second deadlines, and those sleeps wake in deadline order.
    clock.advance(1500ms);
    poll(io);
    EXPECT_EQ(woke, (std::vector<int>{1}));
    clock.advance(10s);
    runToEnd(io);
    EXPECT_EQ(woke, (std::vector<int>{1, 2, 4}));
    // requestedSleeps keeps the order of the requests, not the order of waking.
    EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{4s, 1s, 2s}));
    EXPECT_EQ(clock.now(), VirtualClock::defaultStart + 11500ms);
    EXPECT_EQ(clock.clock()(), clock.now());
}

TEST(VirtualClockTest, ACancelledSleepFailsAndLeavesNothingWaiting) {
    asio::io_context io;
    VirtualClock clock;
    bool aborted = false;
    auto task = spawnTask(io.get_executor(), [&](TaskHandle) -> asio::awaitable<void> {
        try {
            co_await clock.sleep()(1s);
        } catch (const boost::system::system_error& error) {
            aborted = error.code() == asio::error::operation_aborted;
        }
    });
    poll(io);
    task.cancel();
    runToEnd(io);
    EXPECT_TRUE(aborted);
    // A cancelled sleep leaves the clock's waiting list at once instead of staying until time
    // passes its deadline.
    EXPECT_EQ(clock.pendingSleeps(), 0u);
}

TEST(ManualMainExecutorTest, RunsWorkInPostingOrderIncludingWorkPostedWhileRunning) {
    ManualMainExecutor executor;
    std::vector<int> ran;
    executor.post([&] {
        ran.push_back(1);
        executor.post([&] { ran.push_back(3); });
    });
    executor.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    // Two, because the nested post happens only when the first item runs.
    EXPECT_EQ(executor.pendingCount(), 2u);
    // runAll also runs work posted during the run, and returns the number of items run, here 3.
    EXPECT_EQ(executor.runAll(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(executor.runOne());
}

TEST(AsioMainExecutorTest, WorkRunsOneAtATimeInPostingOrderOnAMultiThreadedContext) {
    asio::io_context io;
    AsioMainExecutor executor(io.get_executor());
    std::vector<int> ran;
    std::atomic<int> running{0};
    bool overlapped = false;
    // Starts true and is and-ed with isCurrent inside each item, so any item that runs without the
    // executor being current clears it.
    bool current = true;
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        executor.post([&, i] {
            // fetch_add returns the previous count, which is nonzero only while another item is
            // running at the same time.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            current = current && executor.isCurrent();
            ran.push_back(i);
            running.fetch_sub(1);
        });
    }
    EXPECT_FALSE(executor.isCurrent());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(current);
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(ran[i], i);
}

TEST(CheckedMutexTest, CountsTheLocksTheCallingThreadHolds) {
    CheckedMutex a;
    CheckedMutex b;
    EXPECT_EQ(CheckedMutex::heldByCurrentThread(), 0);
    {
        std::lock_guard first(a);
        std::lock_guard second(b);
        EXPECT_EQ(CheckedMutex::heldByCurrentThread(), 2);
        // The count is per thread: a new thread holds none of this thread's two locks.
        std::thread other([] { EXPECT_EQ(CheckedMutex::heldByCurrentThread(), 0); });
        other.join();
    }
    EXPECT_EQ(CheckedMutex::heldByCurrentThread(), 0);
    ASSERT_TRUE(a.try_lock());
    EXPECT_EQ(CheckedMutex::heldByCurrentThread(), 1);
    a.unlock();
}
