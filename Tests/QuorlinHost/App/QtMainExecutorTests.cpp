// The engine's main executor on the Qt event loop: strictly first in, first out, never inline,
// always on the GUI thread, whoever posts.

#include "TestApplication.hpp"

#include "QuorlinHost/QtMainExecutor.hpp"

#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

using namespace quorlin;
using namespace quorlin::testing;

namespace {

TEST(QtMainExecutor, RunsWorkLaterInTheOrderItWasPosted) {
    testApplication();
    QtMainExecutor executor;
    std::vector<int> ran;
    for (int i = 0; i < 100; ++i) {
        // The nested post from item 0 is queued behind items 1 to 99, which are already waiting.
        executor.post([&ran, i, &executor] {
            ran.push_back(i);
            // Work posted by work runs after everything posted before it.
            if (i == 0)
                executor.post([&ran] { ran.push_back(1000); });
        });
    }
    // post never runs work inline: nothing has run before the event loop turns.
    EXPECT_TRUE(ran.empty());
    // 101 is the 100 posted items plus the one that item 0 posts.
    ASSERT_TRUE(runEventsUntil([&] { return ran.size() == 101; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(ran.back(), 1000);
}

TEST(QtMainExecutor, WorkPostedFromOtherThreadsRunsOnTheGuiThreadInEachThreadsOrder) {
    testApplication();
    auto executor = std::make_shared<QtMainExecutor>();
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::map<int, std::vector<int>> ran;
    int offThread = 0;
    int total = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // ran, offThread and total are changed without a lock, relying on every item
                // running on the GUI thread, which offThread checks.
                executor->post([&, t, i] {
                    ran[t].push_back(i);
                    offThread += QThread::currentThread() != QCoreApplication::instance()->thread();
                    ++total;
                });
            }
        });
    }
    // All posting is done before the loop runs, so the queue holds 2000 items from four threads,
    // interleaved.
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(runEventsUntil([&] { return total == threads * perThread; }));
    EXPECT_EQ(offThread, 0);
    // The interleaving across threads is free; only each thread's own order is checked.
    for (const auto& [t, order] : ran) {
        ASSERT_EQ(order.size(), static_cast<std::size_t>(perThread)) << t;
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(order[static_cast<std::size_t>(i)], i) << t;
    }
}

TEST(QtMainExecutor, MayBeReleasedLastOnAnotherThread) {
    testApplication();
    auto executor = std::make_shared<QtMainExecutor>();
    bool ran = false;
    executor->post([&ran] { ran = true; });
    // The other thread takes the last reference and drops it, so the executor is destroyed off the
    // GUI thread while its item is still queued; the item still has to run.
    std::thread([held = std::move(executor)]() mutable { held.reset(); }).join();
    ASSERT_TRUE(runEventsUntil([&] { return ran; }));
}

} // namespace
