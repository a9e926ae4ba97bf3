#pragma once

#include "QuorlinCore/Coding/Bytes.hpp"
#include "QuorlinCore/PTY/PseudoTerminalError.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin {

namespace pty_detail {
class TerminalCore;
}

// Runs one program at a time on a fresh pseudo-terminal, as the leader of a new process session
// whose controlling terminal is that terminal: streams its output, feeds it input, resizes and
// interrupts it, reports its exit code once and ends its whole process session on stop.
//
// The owner calls the members from one thread. Output is delivered on the terminal's read
// thread; the exit is reported on the read thread or the terminal's stop thread. No callback is
// called while the terminal holds a lock, so callbacks may call back into the terminal.
class PseudoTerminal {
public:
    // Called with each chunk the program writes (at most 32,768 bytes), in order, one at a time.
    using OutputHandler = std::function<void(Bytes chunk)>;
    // Called once per program with its exit code: the exit status, or 128 plus the signal number.
    using ExitHandler = std::function<void(std::int32_t exitCode)>;
    // Called on the read thread after the last chunk of a burst: the output delivered since the
    // terminal was last found empty, now that a read has found it empty again (or it ended).
    using BurstEndHandler = std::function<void()>;

    // What runs on the terminal. An ssh client puts the terminal in raw mode and forwards the
    // interrupt byte to the remote terminal; a signal would instead end the ssh client and with
    // it the remote session, so its terminal never signals on an interrupt.
    enum class Backing { local, sshClient };

    explicit PseudoTerminal(Backing backing = Backing::local);
    // Returns at once, without waiting for any thread. A program whose stop was asked for
    // before still has its exit reported to `onExit`, once, when its session has ended; any
    // other program is stopped with its whole process session and `onExit` is not called. No
    // output callback runs once this has returned.
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // A program is installed, or a start is in progress.
    bool isRunning() const;

    ExitHandler onExit() const;
    void setOnExit(ExitHandler handler);
    void setOnOutputBurstEnd(BurstEndHandler handler);

    // Spawns `executable` (a path; PATH is not searched) with `arguments`, in `workingDirectory`
    // (else the host's current folder), with the host's environment plus `environment`, and
    // returns once it runs. Output may reach `onOutput` before this returns.
    // Throws PseudoTerminalError.
    void start(const std::string& executable, const std::vector<std::string>& arguments,
               const std::optional<std::filesystem::path>& workingDirectory,
               const std::optional<std::map<std::string, std::string>>& environment, OutputHandler onOutput);

    // Starts the user's shell ($SHELL, else /bin/bash) with "-i" in the host's current folder.
    void startShell(OutputHandler onOutput);

    // Hands input to the program and returns at once, without waiting: written at once when
    // nothing is queued before it and the terminal takes it, else queued for the terminal's
    // writer, which writes it in order. Any thread.
    // Input without a program, or that the program never takes before it ends, is dropped; so
    // is input once the program's stop was asked for, also what of it still waited then.
    // An interrupt byte (0x03) is input like any other, so the terminal's modes decide whether it
    // interrupts the program or is read as a key. Only when it cannot reach the terminal because
    // the program takes no input does the writer send the interrupt itself, and only if the
    // terminal turns interrupt bytes into signals; the byte is then dropped.
    void write(ByteView bytes);
    void write(std::string_view text);

    // Each side is clamped to 1...1000.
    void setWindowSize(int columns, int rows);

    // Interrupts the program: SIGINT to the terminal's foreground process group (or the session
    // leader when there is none); for an ssh-backed terminal, the interrupt byte 0x03 as input.
    void interrupt();

    // Pauses or resumes reading the program's output. While paused, output stays in the terminal
    // and a program that writes more blocks; its exit is still seen and reported. Any thread.
    void setOutputPaused(bool paused);

    // Ends the program and every process of its session: hang-up and terminate, a grace period,
    // then kill until the session is empty. Returns at once; the procedure runs on the terminal's
    // stop thread and `onExit` reports the program's exit when the session has ended.
    void stop();

    // The same stop, run on the calling thread: returns once the program has completed or, at
    // the latest, about gracefulExitTimeout + 2 seconds after the kill phase (the killing then
    // goes on in the background). Never waits when called from an output callback.
    void stopAndWait();

    // True when no program is installed and no start runs. When a stop of the installed program
    // runs, first waits for that program's exit to have been reported, at most about
    // gracefulExitTimeout + 3 seconds (never from an output callback); a program that runs
    // without a stop makes it return false at once.
    bool awaitIdle();

    // How long a stop waits for the session to end before it kills it (3 seconds).
    std::chrono::duration<double> gracefulExitTimeout() const;
    void setGracefulExitTimeout(std::chrono::duration<double> timeout);

private:
    std::shared_ptr<pty_detail::TerminalCore> core_;
};

} // namespace quorlin
