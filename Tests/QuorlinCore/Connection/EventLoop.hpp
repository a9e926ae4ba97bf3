#pragma once

// The main executor, the task executor and the clock of one test, all driven from the test's
// own thread: tasks run when the test polls, time moves when the test moves it, and real I/O
// (sockets, child processes) is waited for with a bounded pump.

#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/VirtualClock.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace quorlin::support {

struct EventLoop {
    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Lets every task end before the executors go: cancellations run, and sleepers wake. A task
    // still asleep on the virtual clock would otherwise stay in it for good.
    ~EventLoop() {
        settle();
        for (int round = 0; round < 3; ++round)
            advance(std::chrono::hours(24));
    }

    boost::asio::io_context tasks;
    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    VirtualClock clock;

    // Runs everything that is ready now, on both executors, until nothing is.
    void settle() {
        for (int round = 0; round < 10'000; ++round) {
            std::size_t ran = tasks.poll();
            tasks.restart();
            ran += main->runAll();
            if (ran == 0)
                return;
        }
    }

    // Moves virtual time forward and lets everything that became due run.
    void advance(std::chrono::nanoseconds by) {
        settle();
        clock.advance(by);
        settle();
    }

    // Settles again and again until `done` holds or `timeout` of real time has passed; for
    // waiting on real sockets and processes. The bound is generous: an ssh login alone can take
    // more than ten seconds on a loaded two-core machine, and a wait that holds returns at once.
    template <class Predicate>
    bool pumpUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            settle();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

} // namespace quorlin::support
