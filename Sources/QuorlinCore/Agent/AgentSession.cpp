#include "QuorlinCore/Agent/AgentSession.hpp"

#include "QuorlinCore/Agent/AgentTexts.hpp"

namespace quorlin {

AgentSession::AgentSession(Uuid id, AgentKind kind, std::filesystem::path workingDirectory,
                           ExecutableResolver resolver)
    : id_(id), kind_(kind), workingDirectory_(std::move(workingDirectory)), resolver_(std::move(resolver)),
      sink_(std::make_shared<SessionEventSink>(id)) {}

AgentSession::~AgentSession() = default;

AgentSession::ExecutableResolver AgentSession::defaultResolver() {
    return [](AgentKind kind) { return resolveExecutable(kind); };
}

void AgentSession::wireExit(std::string_view name) {
    sink_->clearStoppedByUser();
    const std::string failurePrefix = std::string(name) + std::string(agentTexts::exitedWithStatus);
    pty_.setOnExit(
        [sink = sink_, failurePrefix](std::int32_t code) { sink->handleExit(code, failurePrefix); });
    sink_->handleBurstEnd();
    pty_.setOnOutputBurstEnd([sink = sink_] { sink->handleBurstEnd(); });
}

void AgentSession::awaitIdleTerminal() {
    // The end of a stop still running is reported first, under the callback and the stop flag
    // it was asked with; a program still running without one keeps the session.
    if (!pty_.awaitIdle())
        throw PseudoTerminalError(PseudoTerminalError::Case::alreadyRunning);
}

void AgentSession::start(EventHandler onEvent) {
    const auto executable = resolver_(kind_);
    if (!executable)
        throw AgentSessionError::executableNotFound(kind_);
    awaitIdleTerminal();
    sink_->setOnEvent(std::move(onEvent));
    wireExit(displayName(kind_));
    sink_->send(AgentEventKind::started, std::string(displayName(kind_)));
    pty_.start(*executable, {}, workingDirectory_, std::nullopt,
               [sink = sink_](Bytes chunk) { sink->handleOutput(chunk); });
}

void AgentSession::startTerminal(EventHandler onEvent) {
    awaitIdleTerminal();
    sink_->setOnEvent(std::move(onEvent));
    // A terminal's texts name the terminal: the kind it carries is no agent that runs in it.
    wireExit(agentTexts::terminalTitle);
    sink_->send(AgentEventKind::started, std::string(agentTexts::terminalTitle));
    pty_.startShell([sink = sink_](Bytes chunk) { sink->handleOutput(chunk); });
}

void AgentSession::stop() {
    sink_->markStoppedByUser();
    pty_.stop();
}

void AgentSession::stopAndWait() {
    sink_->markStoppedByUser();
    pty_.stopAndWait();
}

AgentSessionSummary AgentSession::summary() const {
    return {id_, kind_, workingDirectory_.string(), pty_.isRunning()};
}

} // namespace quorlin
