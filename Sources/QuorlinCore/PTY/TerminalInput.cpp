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
    if (!child || bytes.empty())
        return;
    const bool interruptAfter = backing_ == PseudoTerminal::Backing::local &&
                                std::find(bytes.begin(), bytes.end(), kInterruptByte) != bytes.end();
    bool accepted = false;
    {
        std::lock_guard guard(inputLock_);
        if (queuedInputBytes_ + bytes.size() <= kInputQueueLimit) {
            queuedInputBytes_ += bytes.size();
            accepted = true;
        }
    }
    if (!accepted) {
        // The interrupt still goes out: it is how the user gets out of a program that does not read.
        if (interruptAfter)
            interruptChild(child);
        return;
    }
    writeQueue_.post([self = shared_from_this(), child, input = Bytes(bytes.begin(), bytes.end()),
                      interruptAfter] { self->writeInput(child, input, interruptAfter); });
}

void TerminalCore::writeInput(const std::shared_ptr<PTYChildSession>& child, const Bytes& bytes,
                              bool interruptAfter) {
    UniqueFd duplicate;
    {
        std::lock_guard guard(child->lock);
        // A duplicate made under the lock: the reader's close of the master can then never
        // make this write reach a reused descriptor number.
        if (child->masterIsOpen)
            duplicate.reset(::fcntl(child->masterFD, F_DUPFD_CLOEXEC, 3));
    }
    if (duplicate.valid()) {
        writeAll(child, duplicate.get(), bytes);
        if (interruptAfter)
            interruptChild(child);
    }
    std::lock_guard guard(inputLock_);
    queuedInputBytes_ -= bytes.size();
}

// Writes everything unless the program's terminal closes, the terminal is destroyed or a write
// fails; the rest is then dropped.
bool TerminalCore::writeAll(const std::shared_ptr<PTYChildSession>& child, int fd, const Bytes& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {writerWake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto consumed = ::read(writerWake_.get(), &count, sizeof count);
                if (!terminalExists_)
                    return false;
                std::lock_guard guard(child->lock);
                if (!child->masterIsOpen)
                    return false;
            }
            continue;
        }
        return false;
    }
    return true;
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
