#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorlin {

// How much of one session's output its terminal's reader has handed to the main executor and
// the main executor has not sent yet. The reader waits while too much is outstanding, so a
// program that writes faster than the host sends waits in its terminal, not in the host's
// memory. Closed when the session is let go of: a waiting reader then goes on at once.
class OutputCredit {
public:
    // The reader waits before handing over more while this many bytes are outstanding.
    static constexpr std::size_t limit = 1024 * 1024;

    // On the reader's thread: waits until the outstanding bytes are within the limit (or the
    // credit is closed), then counts `bytes` as outstanding.
    void acquire(std::size_t bytes) {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return closed_ || outstanding_ <= limit; });
        outstanding_ += bytes;
    }

    // On the main executor, once `bytes` were sent (or dropped).
    void release(std::size_t bytes) {
        std::lock_guard guard(mutex_);
        outstanding_ -= bytes;
        changed_.notify_all();
    }

    void close() {
        std::lock_guard guard(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t outstanding_ = 0;
    bool closed_ = false;
};

} // namespace quorlin
