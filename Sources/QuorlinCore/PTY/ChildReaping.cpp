/*
 * Keeps a lock-guarded list of abandoned child pids and later reaps those that have ended, without
 * blocking.
 */
#include "QuorlinCore/PTY/ChildReaping.hpp"

#include <sys/wait.h>

#include <mutex>
#include <vector>

namespace quorlin {
namespace {

std::mutex abandonedLock;
// The list is a function-local static, built on first use.
std::vector<pid_t>& abandoned() {
    static std::vector<pid_t> pids;
    return pids;
}

} // namespace

void reapLater(pid_t pid) {
    std::lock_guard guard(abandonedLock);
    abandoned().push_back(pid);
}

void reapAbandonedChildren() {
    std::lock_guard guard(abandonedLock);
    std::erase_if(abandoned(), [](pid_t pid) {
        int status = 0;
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        // A running child (result 0) stays in the list. A reaped child, or one waitpid rejects
        // (for example, no longer our child), is dropped, so no entry can stay for ever.
        return result == pid || result < 0;
    });
}

} // namespace quorlin
