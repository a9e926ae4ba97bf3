#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorlin {

// A one-shot gate that waiters can wait on with a deadline; opened once by `open()`.
class Latch {
public:
    void open() {
        {
            std::lock_guard guard(mutex_);
            isOpen_ = true;
        }
        changed_.notify_all();
    }

    bool isOpen() const {
        std::lock_guard guard(mutex_);
        return isOpen_;
    }

    // True when the latch opened before `deadline`.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock guard(mutex_);
        return changed_.wait_until(guard, deadline, [this] { return isOpen_; });
    }

    template <class Rep, class Period> bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
        return waitUntil(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool isOpen_ = false;
};

} // namespace quorlin
