#include "QuorlinCore/PTY/ChildReaping.hpp"
#include "QuorlinCore/PTY/TerminalCore.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace quorlin::pty_detail {
namespace {

constexpr std::size_t kReadChunk = 32768;              // bytes per read and per delivered chunk
constexpr int kReadsPerWakeup = 16;                    // then the loop looks at its other events again
constexpr std::size_t kLineBuffer = 4096;              // the most one read of the terminal hands out
constexpr std::size_t kDrainLimit = 1024 * 1024;       // bytes read after the program has ended
constexpr std::chrono::milliseconds kReapInterval{50}; // between checks for an end that cannot be waited for

std::int32_t exitCode(int status) {
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void consumeWakeup(int eventFD) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(eventFD, &count, sizeof count);
}

} // namespace

// One loop per program: it delivers output, reaps the program when its process-exit descriptor
// fires, and closes the master. After the reaping it first reads what the program wrote before
// it ended (still buffered in the terminal), so that output always arrives complete and before
// the exit; output that background processes keep writing afterwards is not waited for.
void TerminalCore::readChild(const std::shared_ptr<PTYChildSession>& child) {
    Bytes scratch(kReadChunk);
    bool reading = true;
    bool reaped = false;
    while (reading || !reaped) {
        pollfd fds[3] = {
            {reading && !outputPaused_ ? child->masterFD : -1, POLLIN, 0},
            {reaped ? -1 : child->pidFD.get(), POLLIN, 0},
            {readerWake_.get(), POLLIN, 0},
        };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            // Nothing tells this loop any more when output arrives or the program ends: the
            // output is over, and the program is reaped without the wait.
            if (reading)
                closeRead(child);
            if (!reaped && reapWithoutPolling(child))
                completeIfReady(child);
            return;
        }
        if (fds[2].revents & POLLIN) {
            consumeWakeup(readerWake_.get());
            if (abandonReaping_) {
                // The terminal is gone and its stop has given up on a program that would not end.
                if (!reaped) {
                    int status = 0;
                    if (::waitpid(child->pid, &status, WNOHANG) != child->pid)
                        reapLater(child->pid);
                }
                if (reading)
                    closeRead(child);
                return;
            }
        }
        if (reading && fds[0].revents != 0 && !readAvailable(child, scratch)) {
            closeRead(child);
            reading = false;
        }
        if (!reaped && (fds[1].revents & POLLIN)) {
            reap(child);
            reaped = true;
            if (reading) {
                drainAfterExit(child, scratch);
                closeRead(child);
                reading = false;
            }
            completeIfReady(child);
        }
    }
}

// False once the output has ended: end of file, or an error such as EIO, which Linux reports
// when the last process holding the terminal has closed it.
//
// The terminal hands out at most its line buffer (4 KiB) per read, so a short read says nothing
// about what is still waiting: reads go on into the same chunk while the terminal has more, and
// the chunk is delivered once it is nearly full or the terminal is empty. A flood thus travels in
// chunks of kReadChunk (one message, one wake-up of the host each), and a keystroke's echo is
// delivered after one more read that finds nothing.
bool TerminalCore::readAvailable(const std::shared_ptr<PTYChildSession>& child, Bytes& scratch) {
    std::size_t filled = 0;
    bool open = true;
    for (int i = 0; i < kReadsPerWakeup && !outputPaused_; ++i) {
        ssize_t n = ::read(child->masterFD, scratch.data() + filled, scratch.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
            if (scratch.size() - filled < kLineBuffer) {
                deliver(child, scratch, filled);
                filled = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        open = n < 0 && errno == EAGAIN;
        if (filled > 0)
            deliver(child, scratch, filled);
        endBurst(child);
        return open;
    }
    if (filled > 0)
        deliver(child, scratch, filled);
    // The reads ran out just as the terminal did: with nothing more waiting, no further wake-up
    // comes to report the end of this burst, so it is reported now.
    pollfd more{child->masterFD, POLLIN, 0};
    if (!outputPaused_ && ::poll(&more, 1, 0) == 0)
        endBurst(child);
    return open;
}

void TerminalCore::drainAfterExit(const std::shared_ptr<PTYChildSession>& child, Bytes& scratch) {
    std::size_t total = 0;
    while (total < kDrainLimit) {
        ssize_t n = ::read(child->masterFD, scratch.data(), scratch.size());
        if (n > 0) {
            deliver(child, scratch, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    endBurst(child);
}

void TerminalCore::setOutputPaused(bool paused) {
    if (outputPaused_.exchange(paused) == paused || paused)
        return;
    // The reader's wait leaves the terminal out while paused: wake it to take it back.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto woken = ::write(readerWake_.get(), &one, sizeof one);
}

void TerminalCore::deliver(const std::shared_ptr<PTYChildSession>& child, const Bytes& scratch,
                           std::size_t count) {
    CallbackScope scope(*this, nullptr);
    if (!scope)
        return;
    std::shared_ptr<const PseudoTerminal::OutputHandler> handler;
    {
        std::lock_guard guard(stateLock_);
        if (session_ == child)
            handler = onOutput_;
    }
    if (!handler || !*handler)
        return;
    burstDelivered_ = true;
    // A throwing callback must not end the loop that reaps the program.
    try {
        (*handler)(Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count)));
    } catch (...) {
    }
}

void TerminalCore::endBurst(const std::shared_ptr<PTYChildSession>& child) {
    if (!std::exchange(burstDelivered_, false))
        return;
    CallbackScope scope(*this, nullptr);
    if (!scope)
        return;
    std::shared_ptr<const PseudoTerminal::BurstEndHandler> handler;
    {
        std::lock_guard guard(stateLock_);
        if (session_ == child)
            handler = burstEndHandler_;
    }
    if (!handler || !*handler)
        return;
    try {
        (*handler)();
    } catch (...) {
    }
}

void TerminalCore::setBurstEndHandler(PseudoTerminal::BurstEndHandler handler) {
    auto shared = std::make_shared<const PseudoTerminal::BurstEndHandler>(std::move(handler));
    std::lock_guard guard(stateLock_);
    burstEndHandler_ = std::move(shared);
}

void TerminalCore::reap(const std::shared_ptr<PTYChildSession>& child) {
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(child->pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    recordExit(child, result, status);
}

// Checks for the program's end every poll interval. Closing the master has hung up its terminal,
// which ends most programs; one that survives that is ended by a stop. False when the terminal
// has been destroyed and has given up on the program, which is then reaped later.
bool TerminalCore::reapWithoutPolling(const std::shared_ptr<PTYChildSession>& child) {
    for (;;) {
        int status = 0;
        pid_t result = ::waitpid(child->pid, &status, WNOHANG);
        if (result == child->pid || (result < 0 && errno != EINTR)) {
            recordExit(child, result, status);
            return true;
        }
        if (abandonReaping_) {
            reapLater(child->pid);
            return false;
        }
        std::this_thread::sleep_for(kReapInterval);
    }
}

void TerminalCore::recordExit(const std::shared_ptr<PTYChildSession>& child, pid_t result, int status) {
    // Someone else reaped it (SIGCHLD ignored, a stray waitpid(-1)): the code is unknown.
    std::int32_t code = result == child->pid ? exitCode(status) : 1;
    std::lock_guard guard(child->lock);
    child->exitStatus = code;
}

void TerminalCore::closeRead(const std::shared_ptr<PTYChildSession>& child) {
    {
        std::lock_guard guard(child->lock);
        if (child->masterIsOpen) {
            child->masterIsOpen = false;
            ::close(child->masterFD);
        }
        child->readClosed = true;
    }
    // A writer waiting for this program to take input gives up now.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(writerWake_.get(), &one, sizeof one);
    completeIfReady(child);
}

void TerminalCore::completeIfReady(const std::shared_ptr<PTYChildSession>& child) {
    // After the terminal is gone only the end of a stop asked for before is reported.
    CallbackScope scope(*this, child.get());
    if (!scope)
        return;
    std::int32_t code = 0;
    {
        std::lock_guard guard(child->lock);
        if (child->completed || !child->readClosed || !child->exitStatus ||
            (child->stopRequested && !child->stopFinished)) {
            return;
        }
        child->completed = true;
        code = *child->exitStatus;
    }
    PseudoTerminal::ExitHandler handler;
    {
        std::lock_guard guard(stateLock_);
        if (session_ == child) {
            session_.reset();
            onOutput_.reset();
            handler = exitHandler_;
        }
    }
    child->completion.open();
    if (handler) {
        try {
            handler(code);
        } catch (...) {
        }
    }
    child->reported.open();
}

} // namespace quorlin::pty_detail
