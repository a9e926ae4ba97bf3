#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Agent/AgentSessionSummary.hpp"
#include "QuorlinCore/Agent/SessionEventSink.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"
#include "QuorlinCore/PTY/PseudoTerminal.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorlin {

// A remote session was asked of a host that is not configured for SSH terminals.
class RemotePTYSessionError : public std::exception {
public:
    enum class Case { invalidConnection };
    Case which() const { return Case::invalidConnection; }
    const char* what() const noexcept override {
        return "the remote host is not configured for SSH terminals";
    }
    bool operator==(const RemotePTYSessionError&) const { return true; } // one case, no data
};

// How the SSH client is started. Tests point it at a wrapper that adds their own options.
struct SshClient {
    std::string executable = "/usr/bin/ssh";
};

// An agent or a login shell on another machine, run by the SSH client on a local pseudo-terminal
// with a forced remote terminal. Output, input, events and stopping work as for AgentSession;
// the owner calls every member from one thread and sets `setOnRawOutput` before starting.
class RemotePTYSession {
public:
    using EventHandler = SessionEventSink::EventHandler;
    using RawOutputHandler = SessionEventSink::RawOutputHandler;

    // Throws RemotePTYSessionError unless the host's connection is `sshPTY`.
    RemotePTYSession(Uuid id, AgentKind kind, const RemoteHostConfig& remoteHost,
                     std::filesystem::path workingDirectory, SshClient client = {});
    ~RemotePTYSession();
    RemotePTYSession(const RemotePTYSession&) = delete;
    RemotePTYSession& operator=(const RemotePTYSession&) = delete;

    const Uuid& id() const { return id_; }
    AgentKind kind() const { return kind_; }
    const std::string& remoteHostName() const { return remoteHostName_; }

    void setOnRawOutput(RawOutputHandler handler) { sink_->setOnRawOutput(std::move(handler)); }

    // Runs the agent remotely in the folder. Nothing is looked up on this machine.
    // Throws PseudoTerminalError after `started` has been sent. A start while a stop runs waits
    // for it as AgentSession::start does.
    void start(EventHandler onEvent);
    // Runs the remote user's login shell in the folder. Throws PseudoTerminalError.
    void startTerminal(EventHandler onEvent);

    // Input goes to ssh, which passes it on; an interrupt byte reaches the remote terminal as a
    // byte and never signals the local client.
    void write(ByteView bytes) { pty_.write(bytes); }
    void write(std::string_view text) { pty_.write(text); }
    void setWindowSize(int columns, int rows) { pty_.setWindowSize(columns, rows); }
    // Holds the program's output back (it blocks writing) until resumed.
    void setOutputPaused(bool paused) { pty_.setOutputPaused(paused); }

    void stop();
    void stopAndWait();

    AgentSessionSummary summary() const;

    // The client's arguments for a remote command, in order.
    static std::vector<std::string> sshArguments(const std::string& destination,
                                                 const std::string& remoteCommand);
    // `text` in single quotes for a POSIX shell, each quote inside replaced by '\''.
    static std::string shellQuoted(std::string_view text);
    // "cd <folder> && exec <tool>" for an agent; "cd <folder> && exec $SHELL -l" for a shell.
    static std::string agentCommand(const std::filesystem::path& folder, AgentKind kind);
    static std::string loginShellCommand(const std::filesystem::path& folder);

private:
    void awaitIdleTerminal();
    void wireExit();
    void run(const std::string& remoteCommand);

    const Uuid id_;
    const AgentKind kind_;
    const std::filesystem::path workingDirectory_;
    const std::string remoteHostName_;
    const SshClient client_;
    std::string sshHost_;
    std::string remoteCommand_;
    const std::shared_ptr<SessionEventSink> sink_;
    PseudoTerminal pty_{PseudoTerminal::Backing::sshClient};
};

} // namespace quorlin
