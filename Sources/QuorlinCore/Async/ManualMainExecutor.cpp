/*
 * Posted work waits in a mutex-guarded queue, and runOne and runAll run it oldest first on the
 * caller's thread.
 */
#include "QuorlinCore/Async/ManualMainExecutor.hpp"

namespace quorlin {

void ManualMainExecutor::post(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(work));
}

bool ManualMainExecutor::runOne() {
    std::function<void()> work;
    {
        std::lock_guard guard(mutex_);
        if (queue_.empty())
            return false;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    // Called after the lock is released, so the work may itself post more work without
    // deadlocking.
    work();
    return true;
}

std::size_t ManualMainExecutor::runAll() {
    std::size_t count = 0;
    while (runOne())
        ++count;
    return count;
}

std::size_t ManualMainExecutor::pendingCount() const {
    std::lock_guard guard(mutex_);
    return queue_.size();
}

} // namespace quorlin
