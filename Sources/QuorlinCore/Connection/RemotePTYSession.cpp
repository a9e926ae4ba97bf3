/*
 * Runs an agent or a login shell on a remote host by starting the local SSH client on a
 * pseudo-terminal. The constructor takes the SSH destination from the host's configuration and
 * builds the agent's remote command once. start and startTerminal wait for an idle terminal,
 * install the handler, wire exit and burst callbacks to the shared SessionEventSink, send started
 * and then launch ssh.
 */
#include "QuorlinCore/Connection/RemotePTYSession.hpp"

#include "QuorlinCore/Agent/AgentTexts.hpp"

namespace quorlin {
namespace {

// This follows the host name in the exit text: host "build" gives "build session exited with
// status ".
constexpr std::string_view remoteSessionExited = " session exited with status ";
constexpr std::string_view remoteTitleSeparator = " @ ";

// The folder as the remote `cd` gets it. A relative path that starts with "-" would be read as an
// option of cd; "./" in front keeps it a folder name without changing which folder it is.
std::string folderOperand(const std::filesystem::path& folder) {
    std::string path = folder.string();
    // For example, "-x" becomes "./-x" and is quoted as './-x'. An empty path stays empty and
    // becomes ''.
    if (!path.empty() && path.front() == '-')
        path.insert(0, "./");
    return RemotePTYSession::shellQuoted(path);
}

} // namespace

RemotePTYSession::RemotePTYSession(Uuid id, AgentKind kind, const RemoteHostConfig& remoteHost,
                                   std::filesystem::path workingDirectory, SshClient client)
    : id_(id), kind_(kind), workingDirectory_(std::move(workingDirectory)), remoteHostName_(remoteHost.name),
      client_(std::move(client)), sink_(std::make_shared<SessionEventSink>(id)) {
    const auto* ssh = std::get_if<ConnectionConfig::SSHPTY>(&remoteHost.connection.value);
    if (!ssh)
        throw RemotePTYSessionError();
    sshHost_ = ssh->destination();
    remoteCommand_ = agentCommand(workingDirectory_, kind_);
}

RemotePTYSession::~RemotePTYSession() = default;

std::string RemotePTYSession::shellQuoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            // This closes the quote, adds an escaped quote and reopens it, so "it's" becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

std::string RemotePTYSession::agentCommand(const std::filesystem::path& folder, AgentKind kind) {
    // exec replaces the remote shell with the tool. A failing cd stops the && chain, so the tool
    // never starts in another folder.
    return "cd " + folderOperand(folder) + " && exec " + shellQuoted(executableName(kind));
}

std::string RemotePTYSession::loginShellCommand(const std::filesystem::path& folder) {
    // $SHELL stays outside quotes so that the remote shell expands it; -l makes it a login shell.
    return "cd " + folderOperand(folder) + " && exec $SHELL -l";
}

std::vector<std::string> RemotePTYSession::sshArguments(const std::string& destination,
                                                        const std::string& remoteCommand) {
    // -tt forces a remote terminal, and BatchMode=yes makes ssh fail instead of prompting.
    // ServerAliveInterval=30 probes the server every 30 seconds, and -- ends the options so the
    // destination is never read as one.
    return {"-tt", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "--", destination, remoteCommand};
}

void RemotePTYSession::wireExit() {
    // A new run starts unmarked, so its exit is not taken for a user stop from an earlier run.
    sink_->clearStoppedByUser();
    const std::string failurePrefix = remoteHostName_ + std::string(remoteSessionExited);
    pty_.setOnExit(
        [sink = sink_, failurePrefix](std::int32_t code) { sink->handleExit(code, failurePrefix); });
    sink_->handleBurstEnd();
    pty_.setOnOutputBurstEnd([sink = sink_] { sink->handleBurstEnd(); });
}

void RemotePTYSession::run(const std::string& remoteCommand) {
    pty_.start(client_.executable, sshArguments(sshHost_, remoteCommand), std::nullopt, std::nullopt,
               [sink = sink_](Bytes chunk) { sink->handleOutput(chunk); });
}

void RemotePTYSession::awaitIdleTerminal() {
    // As for a local session: the end of a stop still running is reported first.
    if (!pty_.awaitIdle())
        throw PseudoTerminalError(PseudoTerminalError::Case::alreadyRunning);
}

void RemotePTYSession::start(EventHandler onEvent) {
    awaitIdleTerminal();
    sink_->setOnEvent(std::move(onEvent));
    wireExit();
    sink_->send(AgentEventKind::started,
                std::string(displayName(kind_)) + std::string(remoteTitleSeparator) + remoteHostName_);
    run(remoteCommand_);
}

void RemotePTYSession::startTerminal(EventHandler onEvent) {
    awaitIdleTerminal();
    sink_->setOnEvent(std::move(onEvent));
    wireExit();
    sink_->send(AgentEventKind::started,
                std::string(agentTexts::terminalTitle) + std::string(remoteTitleSeparator) + remoteHostName_);
    run(loginShellCommand(workingDirectory_));
}

void RemotePTYSession::stop() {
    // The stop is marked before the terminal stops, so the exit it causes is reported as the
    // user's stop.
    sink_->markStoppedByUser();
    pty_.stop();
}

void RemotePTYSession::stopAndWait() {
    sink_->markStoppedByUser();
    pty_.stopAndWait();
}

AgentSessionSummary RemotePTYSession::summary() const {
    return {id_, kind_, remoteHostName_ + ":" + workingDirectory_.string(), pty_.isRunning()};
}

} // namespace quorlin
