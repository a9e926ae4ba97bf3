#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Agent/AgentSessionError.hpp"
#include "QuorlinCore/Agent/AgentSessionSummary.hpp"
#include "QuorlinCore/Agent/SessionEventSink.hpp"
#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quorlin {

// One local session: a coding agent or the user's shell on its own pseudo-terminal. Output is
// passed on raw and as events; the exit becomes `finished` or `failed`.
//
// The owner calls every member from one thread and sets `setOnRawOutput` before starting.
// Output events arrive on the terminal's read thread, the exit on the thread that completes the
// child, and `started` on the caller's thread before a start returns.
class AgentSession {
public:
    using EventHandler = SessionEventSink::EventHandler;
    using RawOutputHandler = SessionEventSink::RawOutputHandler;
    // Looks up the agent's tool; replaced in tests.
    using ExecutableResolver = std::function<std::optional<std::string>(AgentKind)>;

    AgentSession(Uuid id, AgentKind kind, std::filesystem::path workingDirectory,
                 ExecutableResolver resolver = defaultResolver());
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    const Uuid& id() const { return id_; }
    AgentKind kind() const { return kind_; }
    const std::filesystem::path& workingDirectory() const { return workingDirectory_; }

    void setOnRawOutput(RawOutputHandler handler) { sink_->setOnRawOutput(std::move(handler)); }

    // Starts the agent's tool with no arguments in the working folder. Throws
    // AgentSessionError::executableNotFound (nothing sent) or PseudoTerminalError (after `started`).
    // A start while a stop of the earlier program runs first waits for that program's end to be
    // reported; if it has not ended by then, or a program runs without a stop, it throws
    // PseudoTerminalError::alreadyRunning before anything is sent or changed.
    void start(EventHandler onEvent);

    // Starts the user's shell in the host's current folder. Throws PseudoTerminalError; waits for
    // a stop that runs as `start` does.
    void startTerminal(EventHandler onEvent);

    void write(ByteView bytes) { pty_.write(bytes); }
    void write(std::string_view text) { pty_.write(text); }
    void setWindowSize(int columns, int rows) { pty_.setWindowSize(columns, rows); }
    // Holds the program's output back (it blocks writing) until resumed.
    void setOutputPaused(bool paused) { pty_.setOutputPaused(paused); }

    // Ends the program; its exit is then reported as `finished`, once, even when the session is
    // destroyed before the program has ended. Returns at once.
    void stop();
    // The same, returning once the program's process session has ended (or the wait ran out).
    void stopAndWait();

    AgentSessionSummary summary() const;

    static ExecutableResolver defaultResolver();

private:
    void awaitIdleTerminal();
    // `name` opens the text of a failed exit.
    void wireExit(std::string_view name);

    const Uuid id_;
    const AgentKind kind_;
    const std::filesystem::path workingDirectory_;
    const ExecutableResolver resolver_;
    const std::shared_ptr<SessionEventSink> sink_;
    // Last, so it is destroyed first. Its destruction does not wait; what its threads still
    // report afterwards goes through `sink_`, which they hold.
    PseudoTerminal pty_;
};

} // namespace quorlin
