#include "QuorlinCore/PTY/TerminalCore.hpp"

#include "QuorlinCore/PTY/TerminalRetirement.hpp"

#include <csignal>
#include <thread>

namespace quorlin::pty_detail {
namespace {

constexpr std::chrono::duration<double> kKillPhase{1.0};
constexpr std::chrono::milliseconds kPollInterval{50};

} // namespace

// Hang-up and terminate (unless the leader is already reaped), a grace period, a kill phase,
// then kill passes until the session is empty and the leader reaped. `continueOnThisThread`
// keeps the endless passes on the calling thread instead of handing them to a worker.
void TerminalCore::performStop(const std::shared_ptr<PTYChildSession>& child, bool continueOnThisThread) {
    PTYProcessSet identities = processTable::processes(child->pid);
    bool reaped = false;
    {
        std::lock_guard guard(child->lock);
        reaped = child->exitStatus.has_value();
    }
    if (!reaped) {
        processTable::signal(identities, child->leaderIdentity, SIGHUP);
        processTable::signal(identities, child->leaderIdentity, SIGTERM);
    }
    bool ended = waitForTermination(child, identities, gracefulExitTimeout(), std::nullopt);
    if (!ended)
        ended = waitForTermination(child, identities, kKillPhase, SIGKILL);
    if (ended) {
        finishStop(child);
        return;
    }
    auto continuation = [self = shared_from_this(), child, identities]() mutable {
        while (!self->waitForTermination(child, identities, kKillPhase, SIGKILL)) {
            if (self->stopGivesUp(child))
                return;
        }
        self->finishStop(child);
    };
    if (continueOnThisThread) {
        continuation();
    } else {
        waitQueue_.run(std::move(continuation));
    }
}

// Each pass follows processes that joined the session since the last one, drops those that
// ended and, with a signal, sends it again to every survivor.
bool TerminalCore::waitForTermination(const std::shared_ptr<PTYChildSession>& child,
                                      PTYProcessSet& identities, std::chrono::duration<double> timeout,
                                      std::optional<int> repeatedSignal) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    for (;;) {
        identities.merge(processTable::processes(child->pid));
        std::erase_if(identities,
                      [&](const PTYProcessIdentity& id) { return !processTable::isAlive(id, child->pid); });
        bool reaped = false;
        {
            std::lock_guard guard(child->lock);
            reaped = child->exitStatus.has_value();
        }
        if (repeatedSignal && (!identities.empty() || !reaped)) {
            processTable::signal(identities, child->leaderIdentity, *repeatedSignal);
        }
        {
            std::lock_guard guard(child->lock);
            reaped = child->exitStatus.has_value();
        }
        if (reaped && identities.empty())
            return true;
        // At exit a kill pass has just been made; the rest is left to the system.
        if (std::chrono::steady_clock::now() >= deadline || processIsExiting())
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void TerminalCore::finishStop(const std::shared_ptr<PTYChildSession>& child) {
    {
        std::lock_guard guard(child->lock);
        child->stopFinished = true;
    }
    completeIfReady(child);
}

} // namespace quorlin::pty_detail
