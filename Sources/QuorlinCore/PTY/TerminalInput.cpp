#include "QuorlinCore/PTY/TerminalCore.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace quorlin::pty_detail {
namespace {

// Input waiting for a program that does not read is bounded; what does not fit is dropped,
// as a failed write would drop it.
constexpr std::size_t kInputQueueLimit = 1024 * 1024; // bytes
constexpr std::uint8_t kInterruptByte = 0x03;         // Control-C
constexpr int kMaxWindowSide = 1000;                  // columns or rows
constexpr int kFullTerminalRetry = 10; // ms between writes to a full terminal without a duplicate

unsigned short clampSide(int value) {
    return static_cast<unsigned short>(std::clamp(value, 1, kMaxWindowSide));
}

} // namespace

void TerminalCore::write(ByteView bytes) {
    std::shared_ptr<PTYChildSession> child;
    {
        std::lock_guard guard(stateLock_);
        child = session_;
    }
    if (!child || bytes.empty() || child->inputClosed)
        return;
    bool startWriter = false;
    bool wakeWriter = false;
    {
        std::lock_guard guard(inputLock_);
        // Looked at again under the lock that closing the input takes after setting it.
        if (child->inputClosed)
            return;
        // Nothing waits before it: what the terminal takes now goes in on this thread, and only
        // the rest waits for the writer. A keystroke thus reaches the program without a hop.
        if (!writerActive_ && input_.empty() && !refusedInterrupt_) {
            const auto taken = writeWithoutWaiting(child, bytes);
            if (taken == bytes.size())
                return;
            bytes = bytes.subspan(taken);
        }
        const auto interrupts =
            static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), kInterruptByte));
        if (queuedInputBytes_ + bytes.size() <= kInputQueueLimit) {
            input_.push_back({child, Bytes(bytes.begin(), bytes.end())});
            queuedInputBytes_ += bytes.size();
            queuedInterrupts_ += interrupts;
        } else if (interrupts > 0) {
            // Dropped with the rest, yet the writer still decides whether it would have
            // interrupted the program.
            refusedInterrupt_ = child;
        } else {
            return;
        }
        startWriter = !writerActive_;
        writerActive_ = true;
        // A writer held up by a program that takes no input looks at the new interrupt at once.
        wakeWriter = !startWriter && interrupts > 0;
    }
    if (startWriter) {
        writeQueue_.post([self = shared_from_this()] { self->drainInput(); });
    } else if (wakeWriter) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(writerWake_.get(), &one, sizeof one);
    }
}

// Under inputLock_, with nothing queued: the master is non-blocking, so this never waits. A
// terminal that is closed or failing takes nothing, and the writer then decides as for any input.
std::size_t TerminalCore::writeWithoutWaiting(const std::shared_ptr<PTYChildSession>& child, ByteView bytes) {
    std::size_t offset = 0;
    std::lock_guard guard(child->lock);
    if (!child->masterIsOpen || !terminalExists_ || child->inputClosed)
        return 0;
    while (offset < bytes.size()) {
        ssize_t n = ::write(child->masterFD, bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return offset;
}

// Writes the queued input in order until the queue is empty. An interrupt byte that was refused
// for lack of room never reaches the terminal, so it is judged here as the terminal would have
// judged it.
void TerminalCore::drainInput() {
    for (;;) {
        if (!terminalExists_)
            return;
        QueuedInput next;
        std::shared_ptr<PTYChildSession> refused;
        {
            std::lock_guard guard(inputLock_);
            if (input_.empty()) {
                refused = std::move(refusedInterrupt_);
                refusedInterrupt_.reset();
                writerActive_ = false;
            } else {
                next = std::move(input_.front());
                input_.pop_front();
                queuedInterrupts_ -= static_cast<std::size_t>(
                    std::count(next.bytes.begin(), next.bytes.end(), kInterruptByte));
            }
        }
        if (!next.child) {
            if (refused && !refused->inputClosed && backing_ == PseudoTerminal::Backing::local &&
                terminalExists_) {
                termios modes{};
                bool signalsOn = false;
                {
                    std::lock_guard guard(refused->lock);
                    signalsOn = refused->masterIsOpen && ::tcgetattr(refused->masterFD, &modes) == 0 &&
                                (modes.c_lflag & ISIG) != 0;
                }
                if (signalsOn)
                    interruptChild(refused);
            }
            return;
        }
        writeInput(next);
        std::lock_guard guard(inputLock_);
        queuedInputBytes_ -= next.bytes.size();
    }
}

// Writes one chunk unless the program's terminal closes, the terminal is destroyed or a write
// fails; the rest is then dropped. The interrupt byte is written like any other: the terminal's
// own modes decide whether it becomes a signal or is read as a key.
void TerminalCore::writeInput(QueuedInput& input) {
    const auto& child = input.child;
    if (child->inputClosed)
        return;
    UniqueFd duplicate;
    bool open = false;
    {
        std::lock_guard guard(child->lock);
        // A duplicate made under the lock: the reader's close of the master can then never
        // make this write reach a reused descriptor number.
        open = child->masterIsOpen;
        if (open)
            duplicate.reset(::fcntl(child->masterFD, F_DUPFD_CLOEXEC, 3));
    }
    if (!duplicate.valid()) {
        // The process is out of descriptors (other sessions took the last ones): the keys
        // still go in, through the master itself.
        if (open)
            writeInputWithoutDuplicate(input);
        return;
    }
    const int fd = duplicate.get();
    Bytes& bytes = input.bytes;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t n = 0;
        int error = 0;
        {
            // Looked at and written under the lock that closing the input sets the flag under:
            // no chunk goes in once the close has returned. The write never waits.
            std::lock_guard guard(child->lock);
            if (child->inputClosed)
                return;
            n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
            error = errno;
        }
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && error == EAGAIN) {
            interruptWaitingInput(child, fd, bytes, offset);
            if (offset >= bytes.size())
                return;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {writerWake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto consumed = ::read(writerWake_.get(), &count, sizeof count);
                if (!terminalExists_ || child->inputClosed)
                    return;
                std::lock_guard guard(child->lock);
                if (!child->masterIsOpen)
                    return;
            }
            continue;
        }
        return;
    }
}

// Writes on the master under the child's lock, which keeps the reader from closing it meanwhile;
// never waits under the lock: when the terminal is full it lets go and looks again shortly, or
// at once when the terminal is stopped.
void TerminalCore::writeInputWithoutDuplicate(QueuedInput& input) {
    const auto& child = input.child;
    const Bytes& bytes = input.bytes;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        {
            std::lock_guard guard(child->lock);
            if (!child->masterIsOpen || !terminalExists_ || child->inputClosed)
                return;
            ssize_t n = ::write(child->masterFD, bytes.data() + offset, bytes.size() - offset);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return;
        }
        pollfd wake{writerWake_.get(), POLLIN, 0};
        if (::poll(&wake, 1, kFullTerminalRetry) > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto consumed = ::read(writerWake_.get(), &count, sizeof count);
        }
    }
}

// The program takes no input, so an interrupt byte still waiting behind it cannot reach the
// terminal, which would have turned it into a signal when its signal characters are on. Each
// such byte then becomes that signal here and is dropped, so the program is not interrupted a
// second time should the byte get through later. With signal characters off nothing happens,
// as on any terminal: the byte waits for the program to read it.
void TerminalCore::interruptWaitingInput(const std::shared_ptr<PTYChildSession>& child, int fd,
                                         Bytes& current, std::size_t offset) {
    if (backing_ != PseudoTerminal::Backing::local)
        return;
    for (;;) {
        if (child->inputClosed)
            return;
        auto inCurrent =
            std::find(current.begin() + static_cast<std::ptrdiff_t>(offset), current.end(), kInterruptByte);
        bool waiting = inCurrent != current.end();
        if (!waiting) {
            std::lock_guard guard(inputLock_);
            waiting = queuedInterrupts_ > 0 || refusedInterrupt_ == child;
        }
        if (!waiting)
            return;
        termios modes{};
        if (::tcgetattr(fd, &modes) != 0 || (modes.c_lflag & ISIG) == 0)
            return;
        bool taken = false;
        if (inCurrent != current.end()) {
            current.erase(inCurrent);
            taken = true;
        }
        {
            std::lock_guard guard(inputLock_);
            if (taken) {
                --queuedInputBytes_;
            } else {
                // Closing the input may have taken it from the queue meanwhile.
                for (auto& queued : input_) {
                    if (queued.child != child)
                        continue;
                    auto at = std::find(queued.bytes.begin(), queued.bytes.end(), kInterruptByte);
                    if (at == queued.bytes.end())
                        continue;
                    queued.bytes.erase(at);
                    --queuedInputBytes_;
                    --queuedInterrupts_;
                    taken = true;
                    break;
                }
                if (!taken && refusedInterrupt_ == child) {
                    refusedInterrupt_.reset();
                    taken = true;
                }
            }
        }
        if (!taken)
            return;
        interruptChild(child);
    }
}

void TerminalCore::closeInput(const std::shared_ptr<PTYChildSession>& child) {
    {
        // Every write to the program takes this lock and looks at the flag under it.
        std::lock_guard guard(child->lock);
        child->inputClosed = true;
    }
    {
        std::lock_guard guard(inputLock_);
        std::erase_if(input_, [&](const QueuedInput& queued) {
            if (queued.child != child)
                return false;
            queuedInputBytes_ -= queued.bytes.size();
            queuedInterrupts_ -= static_cast<std::size_t>(
                std::count(queued.bytes.begin(), queued.bytes.end(), kInterruptByte));
            return true;
        });
        if (refusedInterrupt_ == child)
            refusedInterrupt_.reset();
    }
    // A writer waiting for the program to take a chunk gives it up.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(writerWake_.get(), &one, sizeof one);
}

void TerminalCore::setWindowSize(int columns, int rows) {
    std::shared_ptr<PTYChildSession> child;
    {
        std::lock_guard guard(stateLock_);
        child = session_;
    }
    if (!child)
        return;
    winsize size{};
    size.ws_col = clampSide(columns);
    size.ws_row = clampSide(rows);
    std::lock_guard guard(child->lock);
    if (child->masterIsOpen)
        ::ioctl(child->masterFD, TIOCSWINSZ, &size);
}

void TerminalCore::interrupt() {
    if (backing_ == PseudoTerminal::Backing::sshClient) {
        const std::uint8_t byte = kInterruptByte;
        write(ByteView(&byte, 1));
        return;
    }
    std::shared_ptr<PTYChildSession> child;
    {
        std::lock_guard guard(stateLock_);
        child = session_;
    }
    if (child)
        interruptChild(child);
}

// SIGINT to the processes of the terminal's foreground group, each verified again just before
// its signal; to the session leader when the terminal has no foreground group.
void TerminalCore::interruptChild(const std::shared_ptr<PTYChildSession>& child) {
    {
        std::lock_guard guard(stateLock_);
        if (session_ != child)
            return;
    }
    pid_t group = -1;
    {
        std::lock_guard guard(child->lock);
        if (child->exitStatus)
            return;
        if (child->masterIsOpen)
            group = ::tcgetpgrp(child->masterFD);
    }
    if (group <= 0) {
        processTable::signal({}, child->leaderIdentity, SIGINT);
        return;
    }
    PTYProcessSet foreground = processTable::processes(child->pid);
    std::erase_if(foreground, [group](const PTYProcessIdentity& id) { return id.processGroup != group; });
    if (foreground.empty())
        return;
    {
        std::lock_guard guard(child->lock);
        if (!child->masterIsOpen || ::tcgetpgrp(child->masterFD) != group)
            return;
    }
    processTable::signal(foreground, child->leaderIdentity, SIGINT, group);
}

} // namespace quorlin::pty_detail
