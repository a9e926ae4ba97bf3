/*
 * Spawns, tracks and tears down programs for TerminalCore. start reserves the slot under
 * stateLock_, calls launch without the lock to open a pseudo-terminal and spawn the program, then
 * publishes the child and posts its reader. stop, stopAndWait and release set child->stopRequested
 * under the child's lock, which is taken inside stateLock_ and never the other way round. They
 * then close the child's input and run performStop. release also closes the callback gate;
 * finishRelease then shuts down the writer, the stop workers and the reader, in that order.
 */
#include "QuorlinCore/PTY/TerminalCore.hpp"

#include "QuorlinCore/Coding/Utf8.hpp"
#include "QuorlinCore/PTY/ChildReaping.hpp"
#include "QuorlinCore/PTY/ChildSpawn.hpp"
#include "QuorlinCore/PTY/TerminalRetirement.hpp"

#include "QuorlinCore/PTY/Pidfd.hpp"
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorlin::pty_detail {
namespace {

constexpr unsigned short kInitialColumns = 80;
constexpr unsigned short kInitialRows = 24;
constexpr std::size_t kSlavePathCapacity = 1024; // bytes, as ptsname_r is given

// Moves a descriptor that landed on 0, 1 or 2 to 3 or above, so the host's terminal
// descriptors never shadow its standard streams.
bool moveAboveStandardDescriptors(UniqueFd& fd) {
    // An fd of 0 is copied to the lowest free number from 3 up, with close-on-exec, and the
    // UniqueFd then holds the copy.
    if (fd.get() > 2)
        return true;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    // On failure the fd stays where it was, and the caller throws with the errno that fcntl left.
    if (moved < 0)
        return false;
    fd.reset(moved);
    return true;
}

// Takes the host's environment, adds TERM=xterm-256color only when the host has no TERM, then lets
// the overrides replace keys. An override of TERM=dumb therefore wins. The result is "KEY=value"
// strings sorted by key.
std::vector<std::string>
buildEnvironment(const std::optional<std::map<std::string, std::string>>& overrides) {
    // std::map orders keys by their bytes, which for UTF-8 keys is code-point order.
    std::map<std::string, std::string> environment;
    // emplace keeps the first value if a key comes twice.
    for (auto& [key, value] : currentEnvironment())
        environment.emplace(std::move(key), std::move(value));
    if (!environment.contains("TERM"))
        environment["TERM"] = "xterm-256color";
    if (overrides) {
        for (const auto& [key, value] : *overrides)
            environment[key] = value;
    }
    std::vector<std::string> strings;
    strings.reserve(environment.size());
    for (const auto& [key, value] : environment)
        strings.push_back(key + "=" + value);
    return strings;
}

// A start or an idle wait gives a stop this long beyond its grace period: the kill phase
// (1 second) and the margin that the blocking stop also gives (2 seconds).
constexpr std::chrono::seconds kStopWaitBeyondGrace{3};

// The terminal whose callback this thread runs, if any.
thread_local const TerminalCore* callbackCore = nullptr;

// Kills and reaps a child that cannot be installed, so it leaves no zombie; waitpid is retried
// while a signal interrupts it.
void reapKilled(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

PTYChildSession::PTYChildSession(pid_t childPid, int master, UniqueFd pidDescriptor,
                                 std::optional<PTYProcessIdentity> leader)
    : pid(childPid), masterFD(master), pidFD(std::move(pidDescriptor)), leaderIdentity(leader) {}

// Closes the master only when the reader has not already closed it, for example when the session
// is dropped before its reader ran.
PTYChildSession::~PTYChildSession() {
    if (masterIsOpen)
        ::close(masterFD);
}

// Both eventfds start at zero; finishRelease writes 1 to each to end a blocked wait.
TerminalCore::TerminalCore(PseudoTerminal::Backing backing)
    : backing_(backing), readerWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writerWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    prepareRetirement();
}

TerminalCore::~TerminalCore() = default;

bool TerminalCore::isRunning() const {
    std::lock_guard guard(stateLock_);
    // The starting window counts as running, so a second start is refused while launch runs
    // without the lock.
    return session_ != nullptr || isStarting_;
}

PseudoTerminal::ExitHandler TerminalCore::exitHandler() const {
    std::lock_guard guard(stateLock_);
    return exitHandler_;
}

void TerminalCore::setExitHandler(PseudoTerminal::ExitHandler handler) {
    std::lock_guard guard(stateLock_);
    exitHandler_ = std::move(handler);
}

std::chrono::duration<double> TerminalCore::gracefulExitTimeout() const {
    return std::chrono::duration<double>(gracefulExitSeconds_.load());
}

void TerminalCore::setGracefulExitTimeout(std::chrono::duration<double> timeout) {
    // A negative timeout is stored as 0, so the kill phase follows at once.
    gracefulExitSeconds_.store(std::max(0.0, timeout.count()));
}

void TerminalCore::start(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<std::filesystem::path>& workingDirectory,
                         const std::optional<std::map<std::string, std::string>>& environment,
                         PseudoTerminal::OutputHandler onOutput) {
    // The latch is shared so that a stopAndWait which copied startingCompletion_ can still wait on
    // it after start resets that field.
    auto starting = std::make_shared<Latch>();
    {
        std::lock_guard guard(stateLock_);
        if (session_ || isStarting_) {
            starting->open();
            throw PseudoTerminalError(PseudoTerminalError::Case::alreadyRunning);
        }
        // isStarting_ keeps the slot reserved while launch runs with no lock held.
        isStarting_ = true;
        startingCompletion_ = starting;
        stopRequestedWhileStarting_ = false;
    }
    reapAbandonedChildren();

    std::shared_ptr<PTYChildSession> child;
    try {
        child = launch(executable, arguments, workingDirectory, environment);
    } catch (...) {
        // A failed launch clears the reservation and opens the latch, so a stopAndWait waiting on
        // it returns; the PseudoTerminalError is rethrown.
        clearStarting();
        starting->open();
        throw;
    }

    bool stopNow = false;
    {
        std::unique_lock guard(stateLock_);
        if (session_) {
            // isStarting keeps other starts out, so this is a broken invariant, not a race.
            guard.unlock();
            // Kills and reaps the program that was just spawned, so it does not linger with nobody
            // owning it.
            reapKilled(child->pid);
            clearStarting();
            starting->open();
            throw PseudoTerminalError(PseudoTerminalError::Case::alreadyRunning);
        }
        session_ = child;
        onOutput_ = std::make_shared<const PseudoTerminal::OutputHandler>(std::move(onOutput));
        // A stop asked for during launch was only flagged. It is marked on the child here, with
        // the lock order stateLock_ then child lock, and launched after the lock is dropped.
        if (stopRequestedWhileStarting_) {
            std::lock_guard childGuard(child->lock);
            child->stopRequested = true;
            stopNow = true;
        }
        // Started under stateLock, so the reader never sees a half-published child.
        readQueue_.post([self = shared_from_this(), child] { self->readChild(child); });
        isStarting_ = false;
        startingCompletion_.reset();
        stopRequestedWhileStarting_ = false;
    }
    if (stopNow) {
        // closeInput must run with no lock held, so it comes after the locked block.
        closeInput(child);
        waitQueue_.run([self = shared_from_this(), child] { self->performStop(child, true); });
    }
    // Opened last, so a stopAndWait waiting on the start returns only after the deferred stop was
    // launched.
    starting->open();
}

void TerminalCore::clearStarting() {
    std::lock_guard guard(stateLock_);
    isStarting_ = false;
    startingCompletion_.reset();
    stopRequestedWhileStarting_ = false;
}

std::shared_ptr<PTYChildSession>
TerminalCore::launch(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::optional<std::filesystem::path>& workingDirectory,
                     const std::optional<std::map<std::string, std::string>>& environment) {
    using Case = PseudoTerminalError::Case;

    // errno of the failing call goes with the failure, so that it can be told to a person.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || !moveAboveStandardDescriptors(master))
        throw PseudoTerminalError(Case::openFailed, errno);
    if (::grantpt(master.get()) != 0)
        throw PseudoTerminalError(Case::grantFailed, errno);
    if (::unlockpt(master.get()) != 0)
        throw PseudoTerminalError(Case::unlockFailed, errno);

    char pathBuffer[kSlavePathCapacity] = {};
    // ptsname_r returns its error number instead of setting errno, hence rc.
    if (int rc = ::ptsname_r(master.get(), pathBuffer, sizeof pathBuffer); rc != 0) {
        throw PseudoTerminalError(Case::slavePathFailed, rc);
    }
    const std::string slavePath =
        utf8::repaired(std::string_view(pathBuffer, ::strnlen(pathBuffer, sizeof pathBuffer)));

    // The host opens the slave only to set the window size and hold it open; the child opens it
    // again by path.
    UniqueFd slave(::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid() || !moveAboveStandardDescriptors(slave))
        throw PseudoTerminalError(Case::slaveOpenFailed, errno);

    winsize size{};
    size.ws_col = kInitialColumns;
    size.ws_row = kInitialRows;
    ::ioctl(slave.get(), TIOCSWINSZ, &size);

    // A bad_alloc while building strings becomes spawnSetupFailed with ENOMEM; a
    // PseudoTerminalError thrown inside passes through unchanged.
    pid_t pid = 0;
    try {
        const std::vector<std::string> environmentStrings = buildEnvironment(environment);
        SpawnFileActions actions;
        if (actions.status() != 0)
            throw PseudoTerminalError::spawnSetupFailed(actions.status(), executable);
        SpawnAttributes attributes;
        if (attributes.status() != 0)
            throw PseudoTerminalError::spawnSetupFailed(attributes.status(), executable);
        // A new session: opening the terminal below without O_NOCTTY makes it the session's
        // controlling terminal.
        if (int rc = attributes.configureForChild(POSIX_SPAWN_SETSID); rc != 0) {
            throw PseudoTerminalError::spawnSetupFailed(rc, executable);
        }
        // Each action is added only while all earlier ones succeeded, so rc is the first failure.
        // The child opens the slave as fd 0 without O_NOCTTY, copies it to 1 and 2, and closes the
        // host's numbers and everything from 3 up. It changes directory last.
        int rc = actions.addOpen(0, slavePath, O_RDWR, 0);
        if (rc == 0)
            rc = actions.addDup2(0, 1);
        if (rc == 0)
            rc = actions.addDup2(0, 2);
        if (rc == 0)
            rc = actions.addClose(slave.get());
        if (rc == 0)
            rc = actions.addClose(master.get());
        if (rc == 0)
            rc = actions.addCloseFrom(3);
        if (rc == 0 && workingDirectory)
            rc = actions.addChdir(workingDirectory->string());
        if (rc != 0)
            throw PseudoTerminalError::spawnSetupFailed(rc, executable);

        std::vector<std::string> argumentStrings;
        argumentStrings.reserve(arguments.size() + 1);
        // argv[0] is the executable path as given.
        argumentStrings.push_back(executable);
        argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
        CStringArray argv(argumentStrings);
        CStringArray envp(environmentStrings);

        // posix_spawn, not posix_spawnp, so PATH is not searched. It returns the error number, for
        // example ENOENT for a missing program.
        rc = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                           envp.data());
        if (rc != 0)
            throw PseudoTerminalError::spawnFailed(rc, executable);
    } catch (const std::bad_alloc&) {
        throw PseudoTerminalError::spawnSetupFailed(ENOMEM, executable);
    }
    // The host keeps no slave copy; once the child's session has closed the slave, the master
    // reports the end.
    slave.reset();

    auto leader = processTable::leaderIdentity(pid);
    UniqueFd pidFD(pidfd_open(pid, 0));
    // Without a pidfd the program's end cannot be watched. errno is saved before reapKilled can
    // change it, then the child is killed and reaped, and spawnFailed carries pidfd_open's error.
    if (!pidFD.valid()) {
        int error = errno;
        reapKilled(pid);
        throw PseudoTerminalError::spawnFailed(error, executable);
    }
    // Non-blocking, so the reader can drain what is left without waiting and a writer facing a
    // program that does not read can still give up.
    int flags = ::fcntl(master.get(), F_GETFL);
    ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);

    // The session takes ownership of the master number and the pidfd.
    return std::make_shared<PTYChildSession>(pid, master.release(), std::move(pidFD), leader);
}

// Only the first stop of a child launches the procedure. A stop during a start is flagged for
// start to run, and without a program it does nothing.
void TerminalCore::stop() {
    std::shared_ptr<PTYChildSession> child;
    {
        std::lock_guard guard(stateLock_);
        if (isStarting_) {
            stopRequestedWhileStarting_ = true;
            return;
        }
        if (!session_)
            return;
        child = session_;
        std::lock_guard childGuard(child->lock);
        if (child->stopRequested)
            return;
        child->stopRequested = true;
    }
    closeInput(child);
    waitQueue_.run([self = shared_from_this(), child] { self->performStop(child, true); });
}

void TerminalCore::stopAndWait() {
    // Checked first: on the read thread the caller never blocks, since that thread reaps the
    // program.
    const bool onReadQueue = readQueue_.isCurrent();
    std::shared_ptr<PTYChildSession> child;
    std::shared_ptr<Latch> starting;
    bool runHere = false;
    {
        std::lock_guard guard(stateLock_);
        if (isStarting_) {
            stopRequestedWhileStarting_ = true;
            starting = startingCompletion_;
        } else if (!session_) {
            return;
        } else {
            child = session_;
            std::lock_guard childGuard(child->lock);
            if (!child->stopRequested) {
                child->stopRequested = true;
                runHere = true;
            }
        }
    }
    if (child)
        closeInput(child);
    // With the default 3-second grace period, the caller waits at most 5 seconds.
    const auto callerWait = gracefulExitTimeout() + std::chrono::seconds(2);
    // A start is in progress, and that start will run the stop on the stop thread. This waits only
    // for the start to finish, not for the program's end.
    if (starting) {
        if (!onReadQueue)
            starting->waitFor(callerWait);
        return;
    }
    if (runHere) {
        // The read thread reaps the program; stopping on it would wait for itself.
        if (onReadQueue) {
            waitQueue_.run([self = shared_from_this(), child] { self->performStop(child, true); });
        } else {
            performStop(child, false);
        }
    }
    // Also waits when another caller's stop is already running (runHere false).
    if (!onReadQueue)
        child->completion.waitFor(callerWait);
}

bool TerminalCore::awaitIdle() {
    std::shared_ptr<PTYChildSession> child;
    {
        std::lock_guard guard(stateLock_);
        if (isStarting_)
            return false;
        if (!session_)
            return true;
        child = session_;
        std::lock_guard childGuard(child->lock);
        if (!child->stopRequested)
            return false;
    }
    // The read thread completes the program; waiting on it would wait for itself.
    if (readQueue_.isCurrent())
        return false;
    // Waits until the exit handler has returned; with the default grace period, up to 6 seconds.
    // The state is read again afterwards, because a timeout leaves the session installed and
    // yields false.
    child->reported.waitFor(gracefulExitTimeout() + kStopWaitBeyondGrace);
    std::lock_guard guard(stateLock_);
    return !session_ && !isStarting_;
}

void TerminalCore::release() {
    std::shared_ptr<PTYChildSession> child;
    bool launchStop = false;
    {
        std::lock_guard guard(stateLock_);
        child = session_;
        if (child) {
            std::lock_guard childGuard(child->lock);
            // A stop already runs: its end is still reported after the owner is gone. Otherwise
            // this call starts the stop itself.
            if (child->stopRequested) {
                child->reportAfterRelease = true;
            } else {
                child->stopRequested = true;
                launchStop = true;
            }
        }
    }
    if (child)
        closeInput(child);
    {
        std::unique_lock guard(callbackLock_);
        // Cleared under callbackLock_, so no CallbackScope enters after this, except for the end
        // of an earlier stop. The wait then lets the callbacks already running finish.
        terminalExists_ = false;
        // The terminal may be destroyed by one of its own callbacks, which is not waited for.
        const int own = callbackCore == this ? 1 : 0;
        callbacksChanged_.wait(guard, [&] { return callbacksRunning_ <= own; });
    }
    // Launched only after no callback runs.
    if (launchStop)
        waitQueue_.run([self = shared_from_this(), child] { self->performStop(child, true); });
    // finishRelease runs on a retirement thread, which keeps the core alive through self.
    retire([self = shared_from_this()] { self->finishRelease(); });
}

void TerminalCore::finishRelease() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto woken = ::write(writerWake_.get(), &one, sizeof one);
    // Shutdown order: the writer is woken and finished first, then the stop workers are joined,
    // then the reader.
    writeQueue_.finish(false);
    // The stop procedure ends with the session or, when nobody waits for that end, after its
    // kill phase.
    waitQueue_.joinAll();
    // Set before the reader is woken, so the reader sees it on waking.
    abandonReaping_ = true;
    woken = ::write(readerWake_.get(), &one, sizeof one);
    readQueue_.finish(true);
}

// Gives up when the process is exiting. While the owner exists it never gives up; after release it
// goes on only when reportAfterRelease is set.
bool TerminalCore::stopGivesUp(const std::shared_ptr<PTYChildSession>& child) {
    if (processIsExiting())
        return true;
    if (terminalExists_)
        return false;
    std::lock_guard guard(child->lock);
    return !child->reportAfterRelease;
}

// Enters while the terminal exists. After release it enters only for the child whose stop was
// asked for before release, and not during process exit. Entering counts the callback and records
// this core in the thread-local, saving the outer value for nested scopes.
TerminalCore::CallbackScope::CallbackScope(TerminalCore& core, PTYChildSession* reportingChild)
    : core_(core), outer_(callbackCore) {
    std::lock_guard guard(core.callbackLock_);
    bool allowed = core.terminalExists_;
    if (!allowed && reportingChild && !processIsExiting()) {
        std::lock_guard childGuard(reportingChild->lock);
        allowed = reportingChild->reportAfterRelease;
    }
    if (!allowed)
        return;
    ++core.callbacksRunning_;
    entered_ = true;
    callbackCore = &core;
}

// Restores the outer core and decrements the count. The notify, sent after unlocking, lets release
// re-check its wait.
TerminalCore::CallbackScope::~CallbackScope() {
    if (!entered_)
        return;
    callbackCore = outer_;
    {
        std::lock_guard guard(core_.callbackLock_);
        --core_.callbacksRunning_;
    }
    core_.callbacksChanged_.notify_all();
}

} // namespace quorlin::pty_detail
