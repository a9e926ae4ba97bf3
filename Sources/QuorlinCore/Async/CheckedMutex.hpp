#pragma once

#include <cassert>
#include <mutex>

namespace quorlin {

// A plain, non-recursive mutex that counts, per thread, how many such locks the thread holds.
// Objects that call out (delegates, callbacks, stream and endpoint operations) only with their
// lock released guard each call-out with `assertNotHeld()`; in a debug build a call-out made
// under any checked lock aborts at once instead of deadlocking some day.
class CheckedMutex {
public:
    void lock() {
        mutex_.lock();
        ++heldByThisThread_;
    }

    void unlock() {
        --heldByThisThread_;
        mutex_.unlock();
    }

    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        ++heldByThisThread_;
        return true;
    }

    // How many checked locks the calling thread holds now.
    static int heldByCurrentThread() { return heldByThisThread_; }

    // Checks (debug builds only) that the calling thread holds no checked lock.
    static void assertNotHeld() { assert(heldByThisThread_ == 0 && "call-out made while holding a lock"); }

private:
    std::mutex mutex_;
    static thread_local int heldByThisThread_;
};

inline thread_local int CheckedMutex::heldByThisThread_ = 0;

} // namespace quorlin
