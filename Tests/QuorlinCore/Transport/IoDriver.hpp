#pragma once

#include "QuorlinCore/Async/TaskHandle.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace quorlin::testing {

// Drives an io_context on the test's thread, so that every step of the tasks under test happens
// when the test says so.
class IoDriver {
public:
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }

    // Runs whatever is ready, and whatever that makes ready, until nothing is.
    void settle() {
        io_.restart();
        io_.poll();
    }

    // Runs until no task is left waiting; fails the test when something still waits after a
    // few seconds (a task that does not end).
    void runToEnd() {
        io_.restart();
        io_.run_for(std::chrono::seconds(5));
        EXPECT_TRUE(io_.stopped()) << "a task is still waiting";
    }

    // Starts `body` as a task of its own.
    TaskHandle spawn(std::function<asio::awaitable<void>()> body) {
        return spawnTask(executor(), [body = std::move(body)](TaskHandle) { return body(); });
    }

private:
    asio::io_context io_;
};

} // namespace quorlin::testing
