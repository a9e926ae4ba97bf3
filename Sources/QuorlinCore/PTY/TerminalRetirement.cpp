#include "QuorlinCore/PTY/TerminalRetirement.hpp"

#include "QuorlinCore/PTY/ChildReaping.hpp"
#include "QuorlinCore/PTY/TerminalThreads.hpp"

#include <atomic>

namespace quorlin::pty_detail {
namespace {

// Constant-initialised, so it can be read at any point of the exit.
std::atomic<bool> exiting{false};

class RetiredTerminals {
public:
    RetiredTerminals() {
        // The retired work reaps through this registry: making it first keeps it alive until
        // that work has been joined.
        reapAbandonedChildren();
    }
    ~RetiredTerminals() {
        exiting = true;
        workers.joinAll();
    }

    WorkerThreads workers{"quorlin.pty.end"};
};

RetiredTerminals& retiredTerminals() {
    static RetiredTerminals instance;
    return instance;
}

} // namespace

void retire(std::function<void()> task) {
    retiredTerminals().workers.run(std::move(task));
}

void prepareRetirement() {
    retiredTerminals();
}

bool processIsExiting() {
    return exiting;
}

} // namespace quorlin::pty_detail
