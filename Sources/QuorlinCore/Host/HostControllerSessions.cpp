// The session registry: terminals and agents on this machine or over SSH, and service sessions,
// by session id; their output and events become messages and notifications.

#include "QuorlinCore/Host/HostController.hpp"

#include "QuorlinCore/Connection/ServiceProxy.hpp"
#include "QuorlinCore/Host/FileService.hpp"
#include "QuorlinCore/Host/HostTexts.hpp"
#include "QuorlinCore/Host/ServiceSessionError.hpp"
#include "QuorlinCore/Host/StartFailureText.hpp"
#include "QuorlinCore/PTY/PseudoTerminalError.hpp"

#include <algorithm>
#include <system_error>

namespace quorlin {
namespace {

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// How a failed create names its session: the agent the request asked for, else "That session".
std::string sessionName(const SessionCreateMessage& create) {
    return create.agentKind ? std::string(displayName(*create.agentKind))
                            : std::string(hostTexts::unnamedSession);
}

} // namespace

SessionSummary HostController::ActiveSession::summary() const {
    return std::visit(
        [&]<class E>(const E& entry) -> SessionSummary {
            if constexpr (std::is_same_v<E, Local>) {
                const auto title = entry.kind == SessionKind::terminal
                                       ? std::string(hostTexts::terminalTitle)
                                       : std::string(displayName(entry.session->kind()));
                const auto s = entry.session->summary();
                return {id, title, entry.kind, s.workingDirectory, s.isRunning};
            } else if constexpr (std::is_same_v<E, Remote>) {
                const auto name = entry.kind == SessionKind::terminal
                                      ? std::string(hostTexts::terminalTitle)
                                      : std::string(displayName(entry.session->kind()));
                const auto s = entry.session->summary();
                return {id,
                        name + std::string(hostTexts::remoteTitleSeparator) + entry.session->remoteHostName(),
                        entry.kind, s.workingDirectory, s.isRunning};
            } else {
                return {id, entry.proxy->title(), SessionKind::service, entry.proxy->workingDirectory(),
                        entry.proxy->isRunning()};
            }
        },
        value);
}

bool HostController::ActiveSession::isRunning() const {
    return summary().isRunning;
}

void HostController::ActiveSession::stop() const {
    std::visit(
        [](const auto& entry) {
            using E = std::decay_t<decltype(entry)>;
            if constexpr (std::is_same_v<E, Service>)
                entry.proxy->stop();
            else
                entry.session->stop();
        },
        value);
}

void HostController::ActiveSession::setOutputPaused(bool paused) const {
    std::visit(
        [&]<class E>(const E& entry) {
            if constexpr (std::is_same_v<E, Service>)
                entry.proxy->setReadingPaused(paused);
            else
                entry.session->setOutputPaused(paused);
        },
        value);
}

HostController::ActiveSession* HostController::findSession(const Uuid& id) {
    auto it = std::find_if(activeSessions_.begin(), activeSessions_.end(),
                           [&](const ActiveSession& entry) { return entry.id == id; });
    return it == activeSessions_.end() ? nullptr : &*it;
}

std::uint64_t HostController::insertSession(ActiveSession entry) {
    entry.serial = nextSerial_++;
    const auto serial = entry.serial;
    if (auto* existing = findSession(entry.id)) {
        // The routes hold the replaced terminal's writer: they let go of it first.
        routes_->remove(entry.id);
        *existing = std::move(entry);
    } else {
        activeSessions_.push_back(std::move(entry));
    }
    return serial;
}

void HostController::removeSession(const Uuid& id, std::optional<std::uint64_t> serial) {
    const auto matches = [&](const ActiveSession& entry) {
        return entry.id == id && (!serial || entry.serial == *serial);
    };
    // Closed before the vector moves entries over the removed one and lets go of its session.
    for (const auto& entry : activeSessions_) {
        if (matches(entry)) {
            routes_->remove(entry.id, entry.serial);
            entry.credit.close();
        }
    }
    std::erase_if(activeSessions_, matches);
}

void HostController::makeRoomFor(const Uuid& id) {
    const auto* existing = findSession(id);
    if (existing == nullptr)
        return;
    // Replacing a running session would leave its program running, unlisted and unreachable.
    if (existing->isRunning())
        throw AgentSessionError::alreadyRunning();
    removeSession(id);
}

SessionEventSink::EventHandler HostController::eventHandler(std::uint64_t serial) {
    return [weak = weak_from_this(), main = main_, routes = routes_, serial](const AgentEvent& event) {
        // The `output` event asks nothing of the main executor: it follows its chunk straight out
        // when that went so.
        if (event.kind == AgentEventKind::output &&
            routes->sendEvent(event.sessionID, serial, QuorlinMessage::agentEvent(event)))
            return;
        main->post([weak, serial, event] {
            if (auto self = weak.lock())
                self->handleAgentEvent(serial, event);
        });
    };
}

// On the terminal's reader: a chunk goes straight to the devices' streams when the routes allow
// it, and the main executor only hears of a backlog. Otherwise (before the start went out, while
// output is held, behind chunks still queued) it takes the main executor's road as before, where
// the session's output credit bounds what waits.
SessionEventSink::RawOutputHandler HostController::outputHandler(const Uuid& id, std::uint64_t serial,
                                                                 std::shared_ptr<OutputCredit> credit) {
    return [weak = weak_from_this(), main = main_, routes = routes_, id, serial,
            credit = std::move(credit)](const Bytes& chunk) {
        switch (routes->sendOutput(id, serial, chunk)) {
        case SessionRoutes::Output::sent:
        case SessionRoutes::Output::dropped:
            return;
        case SessionRoutes::Output::sentAndHeld:
            main->post([weak, id, serial] {
                if (auto self = weak.lock())
                    self->holdOutput(id, serial);
            });
            return;
        case SessionRoutes::Output::queue:
            break;
        }
        credit->acquire(chunk.size());
        main->post([weak, id, serial, chunk, credit] {
            if (auto self = weak.lock())
                self->sendQueuedOutput(id, serial, chunk);
            credit->release(chunk.size());
        });
    };
}

Uuid HostController::createTerminal(const Uuid& id, std::optional<Uuid> remoteHostID) {
    return createTerminalSession(std::nullopt, id, std::nullopt, remoteHostID);
}

Uuid HostController::createAgent(AgentKind kind, const Uuid& id,
                                 std::optional<std::filesystem::path> workingDirectory,
                                 std::optional<Uuid> remoteHostID) {
    return createTerminalSession(kind, id, std::move(workingDirectory), remoteHostID);
}

Uuid HostController::createTerminalSession(std::optional<AgentKind> agent, const Uuid& id,
                                           std::optional<std::filesystem::path> workingDirectory,
                                           std::optional<Uuid> remoteHostID) {
    makeRoomFor(id);
    const auto home = FileService::currentHome();
    const auto folder = workingDirectory ? *workingDirectory : home;
    const auto kind = agent ? SessionKind::agent : SessionKind::terminal;
    // A terminal carries the kind `claude` only because a session needs one; nothing shows it.
    const auto agentKind = agent.value_or(AgentKind::claude);
    const auto host = std::find_if(remoteHosts_.begin(), remoteHosts_.end(), [&](const RemoteHostConfig& h) {
        return remoteHostID && h.id == *remoteHostID;
    });
    std::uint64_t serial = 0;
    try {
        auto credit = std::make_shared<OutputCredit>();
        if (host != remoteHosts_.end()) {
            auto session = std::make_shared<RemotePTYSession>(id, agentKind, *host, folder, sshClient_);
            serial = insertSession(
                {id, 0, ActiveSession::Remote{session, kind}, ActiveSession::CreditCloser(credit)});
            session->setOnRawOutput(outputHandler(id, serial, credit));
            // Taken out of the routes before the session goes (removeSession, closeSession).
            routes_->add(id, serial, [raw = session.get()](ByteView bytes) { raw->write(bytes); });
            if (agent)
                session->start(eventHandler(serial));
            else
                session->startTerminal(eventHandler(serial));
        } else {
            auto session = std::make_shared<AgentSession>(id, agentKind, folder, agentResolver_);
            serial = insertSession(
                {id, 0, ActiveSession::Local{session, kind}, ActiveSession::CreditCloser(credit)});
            session->setOnRawOutput(outputHandler(id, serial, credit));
            // Taken out of the routes before the session goes (removeSession, closeSession).
            routes_->add(id, serial, [raw = session.get()](ByteView bytes) { raw->write(bytes); });
            if (agent)
                session->start(eventHandler(serial));
            else
                session->startTerminal(eventHandler(serial));
        }
    } catch (...) {
        if (serial != 0)
            removeSession(id, serial);
        throw;
    }
    refreshSessions();
    send(QuorlinMessage::sessionList({sessions_}));
    return id;
}

Uuid HostController::createService(const Uuid& id, const Uuid& remoteHostID) {
    const auto host = std::find_if(remoteHosts_.begin(), remoteHosts_.end(),
                                   [&](const RemoteHostConfig& h) { return h.id == remoteHostID; });
    if (host == remoteHosts_.end())
        throw ServiceSessionError::hostNotFound();
    makeRoomFor(id);
    auto proxy = ServiceProxy::create(id, *host, {main_, tasks_});
    proxy->onFrame = [weak = weak_from_this(), main = main_](const ServiceFrame& frame) {
        // The proxy calls this on the main executor; the hop keeps frames behind earlier work.
        main->post([weak, frame] {
            if (auto self = weak.lock())
                self->sendOutput(frame.sessionID, QuorlinMessage::serviceFrame(frame));
        });
    };
    insertSession({id, 0, ActiveSession::Service{proxy}, {}});
    proxy->start();
    refreshSessions();
    send(QuorlinMessage::sessionList({sessions_}));
    return id;
}

void HostController::handleSessionCreate(const SessionCreateMessage& create) {
    try {
        switch (create.kind) {
        case SessionKind::terminal:
            createTerminal(create.sessionID, create.remoteHostID);
            break;
        case SessionKind::agent:
            if (!create.agentKind)
                throw AgentSessionError::executableNotFound(AgentKind::claude);
            createAgent(*create.agentKind, create.sessionID, resolveWorkingDirectory(create.workingDirectory),
                        create.remoteHostID);
            break;
        case SessionKind::service:
            if (!create.remoteHostID)
                throw ServiceSessionError::hostNotFound();
            createService(create.sessionID, *create.remoteHostID);
            break;
        }
    } catch (...) {
        const auto failure = std::current_exception();
        bool alreadyRunning = false;
        try {
            std::rethrow_exception(failure);
        } catch (const AgentSessionError& error) {
            alreadyRunning = error.which() == AgentSessionError::Case::alreadyRunning;
        } catch (...) {
        }
        // A refused duplicate leaves the running session it collided with in place.
        if (!alreadyRunning)
            removeSession(create.sessionID);
        refreshSessions();
        send(QuorlinMessage::sessionList({sessions_}));
        send(QuorlinMessage::requestFailure({RequestFailure::Request::sessionCreate, create.sessionID,
                                             std::nullopt, failureMessage(failure, create)}));
    }
}

std::string HostController::failureMessage(const std::exception_ptr& failure,
                                           const SessionCreateMessage& create) {
    try {
        std::rethrow_exception(failure);
    } catch (const AgentSessionError& error) {
        return error.userFacingMessage();
    } catch (const ServiceSessionError&) {
        return std::string(hostTexts::hostNotConfigured);
    } catch (const RemotePTYSessionError&) {
        return std::string(hostTexts::hostNotForTerminals);
    } catch (const PseudoTerminalError& error) {
        return sessionName(create) + std::string(hostTexts::couldNotStart) + startFailureReason(error);
    } catch (...) {
        // Whatever else failed has no words meant for a person.
        return sessionName(create) + std::string(hostTexts::couldNotStart) +
               std::string(hostTexts::startFailedUnexpectedly);
    }
}

std::filesystem::path HostController::resolveWorkingDirectory(std::string_view text) {
    const auto home = FileService::currentHome();
    const auto path = trimmed(text);
    if (path.empty() || path == "~")
        return home;
    const auto resolved = FileService::homeScopedURL(path, home);
    std::error_code error;
    if (!resolved || !std::filesystem::is_directory(*resolved, error))
        return home;
    return *resolved;
}

void HostController::handleAgentEvent(std::uint64_t serial, const AgentEvent& event) {
    // Output and prompts of a session that was closed or replaced meanwhile concern nobody any
    // more; its end is still reported.
    if (event.kind == AgentEventKind::output || event.kind == AgentEventKind::needsInput) {
        const auto* entry = findSession(event.sessionID);
        if (entry == nullptr || entry->serial != serial)
            return;
    }
    send(QuorlinMessage::agentEvent(event));
    // Its start has gone out: the terminal's output may now go out without the hop.
    if (event.kind == AgentEventKind::started)
        routes_->open(event.sessionID, serial);
    const auto body = [&](std::string_view fallback) {
        return event.message.value_or(std::string(fallback));
    };
    switch (event.kind) {
    case AgentEventKind::started:
    case AgentEventKind::output:
        return;
    case AgentEventKind::needsInput:
        raise({NotificationKind::agentNeedsInput, event.sessionID, std::string(hostTexts::inputNeededTitle),
               body(hostTexts::inputNeededBody)});
        return;
    case AgentEventKind::finished:
    case AgentEventKind::failed:
        break;
    }
    // The program has ended: a closed session need not be kept for its report any more.
    retiring_.erase(serial);
    refreshSessions();
    send(QuorlinMessage::sessionList({sessions_}));
    if (event.kind == AgentEventKind::finished)
        raise({NotificationKind::agentFinished, event.sessionID, std::string(hostTexts::sessionFinishedTitle),
               body(hostTexts::sessionFinishedBody)});
    else
        raise({NotificationKind::buildFailed, event.sessionID, std::string(hostTexts::sessionFailedTitle),
               body(hostTexts::sessionFailedBody)});
}

void HostController::refreshSessions() {
    std::vector<SessionSummary> summaries;
    summaries.reserve(activeSessions_.size());
    for (const auto& entry : activeSessions_)
        summaries.push_back(entry.summary());
    publish(sessions_, std::move(summaries));
}

void HostController::retire(ActiveSession entry) {
    const bool reportsItsEnd =
        !std::holds_alternative<ActiveSession::Service>(entry.value) && entry.isRunning();
    entry.stop();
    // A terminal-backed session is kept until its program's end has been reported, so that
    // the report still comes and nothing here waits for the program.
    if (reportsItsEnd)
        retiring_.emplace(entry.serial, std::move(entry));
}

void HostController::closeSession(const Uuid& id) {
    auto it = std::find_if(activeSessions_.begin(), activeSessions_.end(),
                           [&](const ActiveSession& entry) { return entry.id == id; });
    if (it != activeSessions_.end()) {
        // Nothing of its output goes out after its close, from here on.
        routes_->remove(it->id, it->serial);
        auto taken = std::move(*it);
        activeSessions_.erase(it);
        retire(std::move(taken));
    }
    refreshSessions();
    send(QuorlinMessage::sessionList({sessions_}));
    send(QuorlinMessage::sessionClose({id}));
}

void HostController::endAllSessions() {
    routes_->clear();
    auto entries = std::exchange(activeSessions_, {});
    for (auto& entry : entries)
        retire(std::move(entry));
    refreshSessions();
}

} // namespace quorlin
