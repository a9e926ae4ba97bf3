#pragma once

#include "QuorlinCore/PTY/Latch.hpp"
#include "QuorlinCore/PTY/ProcessTable.hpp"
#include "QuorlinCore/PTY/PseudoTerminal.hpp"
#include "QuorlinCore/PTY/TerminalThreads.hpp"
#include "QuorlinCore/PTY/UniqueFd.hpp"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorlin::pty_detail {

// One spawned program. The terminal holds it until it completes; the reader, the writer and a
// running stop hold it while they work on it.
struct PTYChildSession {
    PTYChildSession(pid_t pid, int masterFD, UniqueFd pidFD,
                    std::optional<PTYProcessIdentity> leaderIdentity);
    ~PTYChildSession();
    PTYChildSession(const PTYChildSession&) = delete;
    PTYChildSession& operator=(const PTYChildSession&) = delete;

    const pid_t pid; // also the id of its process session and process group
    // The master side, non-blocking. Closed exactly once, by the reader, under `lock`; every
    // other user works on a duplicate made under `lock`.
    const int masterFD;
    const UniqueFd pidFD; // becomes readable when the program has ended
    const std::optional<PTYProcessIdentity> leaderIdentity;
    Latch completion; // opened when the program has completed
    Latch reported;   // opened once the exit handler has returned

    std::mutex lock; // guards the fields below; never held while taking the terminal's stateLock
    std::optional<std::int32_t> exitStatus;
    bool readClosed = false;
    bool stopRequested = false;
    bool stopFinished = false;
    bool completed = false;
    bool masterIsOpen = true;
    // The stop was asked for before the terminal was destroyed, so its end is still reported.
    bool reportAfterRelease = false;
    // Stopped or released: no more input goes to the program, not even what already waits. Set
    // under `lock`, under which every write of input looks at it; read without it elsewhere.
    std::atomic<bool> inputClosed{false};
};

// The terminal's state and threads. Its threads hold it strongly; `terminalExists` tells them
// whether the owning PseudoTerminal still exists.
class TerminalCore : public std::enable_shared_from_this<TerminalCore> {
public:
    explicit TerminalCore(PseudoTerminal::Backing backing);
    ~TerminalCore();

    void start(const std::string& executable, const std::vector<std::string>& arguments,
               const std::optional<std::filesystem::path>& workingDirectory,
               const std::optional<std::map<std::string, std::string>>& environment,
               PseudoTerminal::OutputHandler onOutput);
    void write(ByteView bytes);
    void setWindowSize(int columns, int rows);
    void interrupt();
    void setOutputPaused(bool paused);
    void stop();
    void stopAndWait();
    bool awaitIdle();
    // Run by the owner's destructor; returns at once. Stops the program unless a stop already
    // runs (whose end is then still reported), and hands the rest of the teardown to a
    // retirement thread (`finishRelease`).
    void release();

    bool isRunning() const;
    PseudoTerminal::ExitHandler exitHandler() const;
    void setExitHandler(PseudoTerminal::ExitHandler handler);
    void setBurstEndHandler(PseudoTerminal::BurstEndHandler handler);
    std::chrono::duration<double> gracefulExitTimeout() const;
    void setGracefulExitTimeout(std::chrono::duration<double> timeout);

private:
    std::shared_ptr<PTYChildSession>
    launch(const std::string& executable, const std::vector<std::string>& arguments,
           const std::optional<std::filesystem::path>& workingDirectory,
           const std::optional<std::map<std::string, std::string>>& environment);
    void clearStarting();
    void finishRelease();
    // Whether a stop of `child` should give up: at exit, or when the terminal is gone and nobody
    // waits for the end.
    bool stopGivesUp(const std::shared_ptr<PTYChildSession>& child);

    // Callbacks run inside a scope, so that destroying the terminal can wait for one that runs
    // and then stop all further ones; only the end of a stop asked for before stays allowed.
    class CallbackScope {
    public:
        CallbackScope(TerminalCore& core, PTYChildSession* reportingChild);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        TerminalCore& core_;
        const TerminalCore* outer_;
        bool entered_ = false;
    };

    // Reading and reaping (TerminalOutput.cpp), on readQueue.
    void readChild(const std::shared_ptr<PTYChildSession>& child);
    bool readAvailable(const std::shared_ptr<PTYChildSession>& child, Bytes& scratch);
    void drainAfterExit(const std::shared_ptr<PTYChildSession>& child, Bytes& scratch);
    void deliver(const std::shared_ptr<PTYChildSession>& child, const Bytes& scratch, std::size_t count);
    // Tells the owner that a burst of output has ended, when anything was delivered in it.
    void endBurst(const std::shared_ptr<PTYChildSession>& child);
    void reap(const std::shared_ptr<PTYChildSession>& child);
    bool reapWithoutPolling(const std::shared_ptr<PTYChildSession>& child);
    void recordExit(const std::shared_ptr<PTYChildSession>& child, pid_t result, int status);
    void closeRead(const std::shared_ptr<PTYChildSession>& child);
    void completeIfReady(const std::shared_ptr<PTYChildSession>& child);

    // Input (TerminalInput.cpp), on writeQueue.
    struct QueuedInput {
        std::shared_ptr<PTYChildSession> child;
        Bytes bytes;
    };
    void drainInput();
    void writeInput(QueuedInput& input);
    // writeInput for a process that has no descriptor left to duplicate the master with.
    void writeInputWithoutDuplicate(QueuedInput& input);
    // Writes what the terminal takes at once, without waiting; returns how much it took.
    std::size_t writeWithoutWaiting(const std::shared_ptr<PTYChildSession>& child, ByteView bytes);
    void interruptWaitingInput(const std::shared_ptr<PTYChildSession>& child, int fd, Bytes& current,
                               std::size_t offset);
    void interruptChild(const std::shared_ptr<PTYChildSession>& child);
    // Refuses further input for the program and drops what of it waits; a chunk being written
    // is given up. Call with no lock held.
    void closeInput(const std::shared_ptr<PTYChildSession>& child);

    // The stop procedure (TerminalStop.cpp).
    void performStop(const std::shared_ptr<PTYChildSession>& child, bool continueOnThisThread);
    bool waitForTermination(const std::shared_ptr<PTYChildSession>& child, PTYProcessSet& identities,
                            std::chrono::duration<double> timeout, std::optional<int> repeatedSignal);
    void finishStop(const std::shared_ptr<PTYChildSession>& child);

    const PseudoTerminal::Backing backing_;

    mutable std::mutex stateLock_;
    std::shared_ptr<PTYChildSession> session_;
    bool isStarting_ = false;
    std::shared_ptr<Latch> startingCompletion_;
    bool stopRequestedWhileStarting_ = false;
    std::shared_ptr<const PseudoTerminal::OutputHandler> onOutput_;
    PseudoTerminal::ExitHandler exitHandler_;
    std::shared_ptr<const PseudoTerminal::BurstEndHandler> burstEndHandler_;
    // Something was delivered since the terminal was last found empty (read thread only).
    bool burstDelivered_ = false;

    // Cleared, under callbackLock_, when the owner destroys the terminal.
    std::atomic<bool> terminalExists_{true};
    std::mutex callbackLock_;
    std::condition_variable callbacksChanged_;
    int callbacksRunning_ = 0;
    std::atomic<bool> abandonReaping_{false};
    // While set, the reader leaves the program's output in the terminal, so a program that
    // writes more blocks, as it would behind a slow terminal.
    std::atomic<bool> outputPaused_{false};
    std::atomic<double> gracefulExitSeconds_{3.0};

    std::mutex inputLock_; // guards the input fields below
    std::deque<QueuedInput> input_;
    std::size_t queuedInputBytes_ = 0; // in input_ and in the chunk being written
    std::size_t queuedInterrupts_ = 0; // interrupt bytes in input_
    // The program for which an interrupt byte was refused because the queue was full.
    std::shared_ptr<PTYChildSession> refusedInterrupt_;
    bool writerActive_ = false;

    UniqueFd readerWake_; // eventfd: ends the reader's wait at shutdown
    UniqueFd writerWake_; // eventfd: ends the writer's wait when a master closes or at shutdown

    SerialQueue readQueue_{"quorlin.pty.rd"};
    SerialQueue writeQueue_{"quorlin.pty.wr"};
    WorkerThreads waitQueue_{"quorlin.pty.wt"};
};

} // namespace quorlin::pty_detail
