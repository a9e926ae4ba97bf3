#pragma once

#include "QuorlinCore/Async/MainExecutor.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

namespace quorlin {

// A main executor for tests: posted work waits in a queue until the test runs it on its own
// thread, so the test decides when the "main thread" catches up.
class ManualMainExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override;

    // Runs the oldest waiting piece of work; false when none waits.
    bool runOne();

    // Runs work until the queue is empty, including work posted meanwhile; returns how many
    // pieces ran.
    std::size_t runAll();

    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_; // guards queue_
    std::deque<std::function<void()>> queue_;
};

} // namespace quorlin
