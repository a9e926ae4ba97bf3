/*
 * Simulates a connected host without any network. startDemo flags demo mode, publishes a connected
 * state, a simulated diagnostic and two sessions, then streams canned intro lines into each.
 * streamLines hands each stream to a spawned task running playLines, which posts every line back
 * to the main executor with a pause between lines, so output is only ever appended there. A stream
 * keeps the controller alive through its strong append callback. Its completion, such as the
 * agent's needsInput event, reaches the controller only through a weak reference.
 */
#include "QuorlinCore/Async/TaskHandle.hpp"
#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Client/DemoMode/DemoContent.hpp"

#include <utility>

namespace quorlin {
namespace {

// Appends each line on the main executor, in order, with a wait after each, then finishes there.
// The callbacks are let go on the main executor too, so that what they hold never ends on this
// task's thread.
asio::awaitable<void> playLines(std::shared_ptr<MainExecutor> main, Sleep sleep,
                                std::vector<std::string_view> lines, std::chrono::nanoseconds step,
                                std::function<void(std::string_view)> append, std::function<void()> finish) {
    for (const auto line : lines) {
        // Each posted job takes its own copy of append, and with it a strong hold on the
        // controller, until that job has run.
        main->post([append, line] { append(line); });
        try {
            // A wait that throws counts as over, so the next line is posted at once instead of the
            // stream ending.
            co_await sleep(step);
        } catch (...) {
            // A cut wait only shortens the pause.
        }
    }
    main->post([append = std::move(append), finish = std::move(finish)]() mutable {
        // Clearing append inside the job drops this stream's last strong hold on the main
        // executor, before finish looks the controller up weakly.
        append = nullptr;
        finish();
    });
}

} // namespace

void ClientController::startDemo() {
    // A second call while in demo mode changes nothing, so the intro streams never start twice.
    if (isDemo_)
        return;
    publish(isDemo_, true);
    publish(connectionState_, TransportState::connected());
    publish(transportDiagnostic_, demo::diagnosticSnapshot(clock_()));
    const SessionSummary terminal{Uuid::random(), std::string(demo::terminalTitle), SessionKind::terminal,
                                  std::string(demo::projectFolder), true};
    const SessionSummary agent{Uuid::random(), std::string(demo::agentTitle), SessionKind::agent,
                               std::string(demo::projectFolder), true};
    publish(sessions_, std::vector<SessionSummary>{terminal, agent});
    // The two streams run as separate tasks, so their lines interleave at their own 180 ms and 320
    // ms steps.
    streamTerminalIntro(terminal.id);
    streamAgentIntro(agent.id);
}

void ClientController::demoCreateSession(SessionKind kind) {
    const SessionSummary summary{
        Uuid::random(), std::string(kind == SessionKind::terminal ? demo::terminalTitle : demo::agentTitle),
        kind, std::string(demo::projectFolder), true};
    auto sessions = sessions_;
    sessions.push_back(summary);
    publish(sessions_, std::move(sessions));
    if (kind == SessionKind::terminal)
        streamTerminalIntro(summary.id);
    else
        streamAgentIntro(summary.id);
}

// Typed text is shown back as output. The hint, which ends in a new prompt, follows only text that
// holds a CR or LF: "ls" adds nothing, while "ls\r" adds the hint.
void ClientController::demoEcho(const Uuid& sessionID, std::string_view text) {
    appendOutput(sessionID, asBytes(text));
    if (text.find_first_of("\r\n") != std::string_view::npos)
        appendOutput(sessionID, asBytes(demo::echoHint));
}

void ClientController::streamTerminalIntro(const Uuid& id) {
    streamLines({demo::terminalLines.begin(), demo::terminalLines.end()}, id, demo::terminalStep, nullptr);
}

void ClientController::streamAgentIntro(const Uuid& id) {
    emit({id, AgentEventKind::started, std::string(demo::agentTitle)});
    streamLines({demo::agentLines.begin(), demo::agentLines.end()}, id, demo::agentStep,
                [id](ClientController& self) {
                    self.emit({id, AgentEventKind::needsInput, std::string(demo::agentPrompt)});
                });
}

void ClientController::streamLines(std::vector<std::string_view> lines, const Uuid& id,
                                   std::chrono::nanoseconds step,
                                   std::function<void(ClientController&)> completion) {
    // The stream holds the controller until its last wait has passed; the completion only runs
    // while someone else still holds it too.
    auto self = shared_from_this();
    auto append = [self, id](std::string_view line) { self->appendOutput(id, asBytes(line)); };
    std::function<void()> finish = [weak = weak_from_this(), completion = std::move(completion)] {
        if (auto controller = weak.lock(); controller && completion)
            completion(*controller);
    };
    spawnTask(tasks_, [main = main_, sleep = sleep_, lines = std::move(lines), step,
                       append = std::move(append), finish = std::move(finish)](TaskHandle) mutable {
        return playLines(std::move(main), std::move(sleep), std::move(lines), step, std::move(append),
                         std::move(finish));
    });
}

} // namespace quorlin
