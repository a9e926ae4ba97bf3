// What a device sends the host, after pairing: the dispatch by kind, the one road by which
// ordinary messages leave, the host list, and the file, git and statistics requests.

#include "QuorlinCore/Host/HostController.hpp"

#include "QuorlinCore/Connection/ConnectionManager.hpp"
#include "QuorlinCore/Connection/ServiceProxy.hpp"
#include "QuorlinCore/Host/FileService.hpp"
#include "QuorlinCore/Host/GitService.hpp"
#include "QuorlinCore/Host/HostTexts.hpp"
#include "QuorlinCore/Host/SystemMonitor.hpp"
#include "QuorlinCore/Models/HostSettings.hpp"

#include <algorithm>
#include <exception>
#include <limits>

namespace quorlin {
namespace {

// A window size as the terminal takes it; the terminal clamps it further.
int windowSide(std::int64_t value) {
    return static_cast<int>(
        std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

void HostController::handle(const QuorlinMessage& message, bool authenticated) {
    if (message.get<QuorlinMessage::Ping>()) {
        send(QuorlinMessage::pong());
        return;
    }
    if (!authenticated)
        return;
    if (const auto* frame = message.get<TerminalFrame>()) {
        if (auto* entry = findSession(frame->sessionID)) {
            if (auto* local = std::get_if<ActiveSession::Local>(&entry->value))
                local->session->write(ByteView(frame->data));
            else if (auto* remote = std::get_if<ActiveSession::Remote>(&entry->value))
                remote->session->write(ByteView(frame->data));
        }
    } else if (const auto* create = message.get<SessionCreateMessage>()) {
        handleSessionCreate(*create);
    } else if (const auto* close = message.get<SessionCloseMessage>()) {
        closeSession(close->sessionID);
    } else if (const auto* input = message.get<ServiceInputMessage>()) {
        if (auto* entry = findSession(input->sessionID)) {
            if (auto* service = std::get_if<ActiveSession::Service>(&entry->value))
                service->proxy->sendInput(input->text);
        }
    } else if (const auto* list = message.get<FileListRequest>()) {
        listFiles(list->path);
    } else if (const auto* read = message.get<FileReadRequest>()) {
        readFile(read->path);
    } else if (const auto* git = message.get<GitStatusRequest>()) {
        readGitStatus(git->path);
    } else if (message.get<QuorlinMessage::SystemStatsRequest>()) {
        answerInBackground([](const BoundedProcess::StopSignal&) {
            return QuorlinMessage::systemStats(SystemMonitor::sample());
        });
    } else if (const auto* resize = message.get<TerminalResize>()) {
        if (auto* entry = findSession(resize->sessionID)) {
            const int columns = windowSide(resize->columns);
            const int rows = windowSide(resize->rows);
            if (auto* local = std::get_if<ActiveSession::Local>(&entry->value))
                local->session->setWindowSize(columns, rows);
            else if (auto* remote = std::get_if<ActiveSession::Remote>(&entry->value))
                remote->session->setWindowSize(columns, rows);
        }
    }
    // Every other kind is the host's own or a device's answer to nothing: ignored.
}

bool HostController::send(const QuorlinMessage& message) {
    // Through the routes, in one order with the output the terminals' readers send themselves.
    return routes_->send(message);
}

void HostController::updateRoutes() {
    std::vector<std::shared_ptr<IrohSession>> live;
    if (transport_)
        live.push_back(transport_);
    live.insert(live.end(), relayHandoffTransports_.begin(), relayHandoffTransports_.end());
    routes_->setTransports(std::move(live));
}

void HostController::sendQueuedOutput(const Uuid& id, std::uint64_t serial, const Bytes& chunk) {
    if (routes_->sendQueuedOutput(id, serial, chunk).value_or(false))
        holdOutput(id, serial);
}

void HostController::holdOutput(const Uuid& id, std::uint64_t serial) {
    auto* entry = findSession(id);
    if (entry == nullptr || entry->serial != serial)
        return;
    entry->setOutputPaused(true);
    heldOutput_.insert(id);
    routes_->hold(id);
    // The stream may have drained before this ran, and its notice found nothing held.
    resumeHeldOutput();
}

void HostController::sendOutput(const Uuid& id, const QuorlinMessage& message) {
    if (!send(message))
        return;
    // A device's stream holds more than it should wait for: this session's program, or its
    // service, waits until it drains, as it would behind a slow terminal or a slow network, and
    // no byte is dropped.
    if (auto* entry = findSession(id)) {
        entry->setOutputPaused(true);
        heldOutput_.insert(id);
    }
}

void HostController::resumeHeldOutput() {
    // Every change of the live transport sessions comes by here.
    updateRoutes();
    if (heldOutput_.empty())
        return;
    if (transport_ && transport_->isBacklogged())
        return;
    for (const auto& session : relayHandoffTransports_) {
        if (session->isBacklogged())
            return;
    }
    for (const auto& id : std::exchange(heldOutput_, {})) {
        routes_->release(id);
        if (auto* entry = findSession(id))
            entry->setOutputPaused(false);
    }
}

void HostController::broadcastHostList() {
    HostListMessage list;
    const auto& tunnelStates = connectionManager_->hostStates();
    for (const auto& host : remoteHosts_) {
        HostStateSummary summary{host.id, host.name, TunnelState::connected(), false, false};
        std::visit(
            [&]<class C>(const C&) {
                if constexpr (std::is_same_v<C, ConnectionConfig::SSHPTY>) {
                    summary.supportsPTY = true;
                } else if constexpr (std::is_same_v<C, ConnectionConfig::SSHTunnelToHTTP> ||
                                     std::is_same_v<C, ConnectionConfig::SSHTunnelToWS>) {
                    auto it = tunnelStates.find(host.id);
                    summary.state = it != tunnelStates.end() ? it->second : TunnelState::disconnected();
                    summary.supportsService = true;
                } else if constexpr (std::is_same_v<C, ConnectionConfig::DirectHTTP> ||
                                     std::is_same_v<C, ConnectionConfig::DirectWS>) {
                    summary.supportsService = true;
                }
            },
            host.connection.value);
        list.hosts.push_back(std::move(summary));
    }
    send(QuorlinMessage::hostList(std::move(list)));
}

void HostController::saveRemoteHosts(std::vector<RemoteHostConfig> hosts) {
    auto previous = remoteHosts_;
    publish(remoteHosts_, std::move(hosts));
    try {
        settingsStore_->save(HostSettings{remoteHosts_, relayConfiguration_});
    } catch (...) {
        publish(remoteHosts_, std::move(previous));
        throw;
    }
    connectionManager_->update(remoteHosts_);
    broadcastHostList();
}

void HostController::removeRemoteHost(const Uuid& id) {
    auto hosts = remoteHosts_;
    std::erase_if(hosts, [&](const RemoteHostConfig& host) { return host.id == id; });
    saveRemoteHosts(std::move(hosts));
}

// The worker holds nothing of the controller, so a controller that went meanwhile answers
// nothing; nor does one that was stopped, whose workers' programs were killed. An answer goes
// out only under the approval its request came under: a device approved meanwhile has the same
// authority but never asked, and might take it for the answer to a request of its own.
void HostController::answerInBackground(
    std::function<QuorlinMessage(const BoundedProcess::StopSignal&)> work) {
    requestWorkers_.post([weak = weak_from_this(), main = main_, approval = routes_->approval(),
                          work = std::move(work)](const BoundedProcess::StopSignal& stop) {
        auto answer = work(stop);
        if (stop.raised())
            return;
        main->post([weak, approval, answer = std::move(answer)] {
            if (auto self = weak.lock())
                self->routes_->sendUnderApproval(answer, approval);
        });
    });
}

void HostController::listFiles(std::string path) {
    answerInBackground([path = std::move(path)](const BoundedProcess::StopSignal&) {
        if (auto listing = FileService::list(path))
            return QuorlinMessage::fileList(std::move(*listing));
        return QuorlinMessage::requestFailure({RequestFailure::Request::fileList, std::nullopt, path,
                                               std::string(hostTexts::folderUnreadable)});
    });
}

void HostController::readFile(std::string path) {
    answerInBackground([path = std::move(path)](const BoundedProcess::StopSignal&) {
        if (auto frame = FileService::read(path))
            return QuorlinMessage::fileFrame(std::move(*frame));
        return QuorlinMessage::requestFailure(
            {RequestFailure::Request::fileRead, std::nullopt, path, std::string(hostTexts::fileUnreadable)});
    });
}

void HostController::readGitStatus(std::string path) {
    answerInBackground([path = std::move(path)](const BoundedProcess::StopSignal& stop) {
        if (auto status = GitService::status(path, &stop))
            return QuorlinMessage::gitStatus(std::move(*status));
        return QuorlinMessage::requestFailure({RequestFailure::Request::gitStatus, std::nullopt, path,
                                               std::string(hostTexts::gitStatusUnreadable)});
    });
}

} // namespace quorlin
