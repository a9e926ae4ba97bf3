/*
 * Applies what the host sends to the controller's published state. A PairingResponse is handled
 * whether or not the message was sealed, and every other payload is dropped unless it arrived
 * authenticated. Session lists and closes also drop the output and service buffers of sessions
 * that went away. File, folder and git replies clear their pending flag and feed learnHostPath,
 * which fixes the host's home folder from the first absolute path that fits. Request failures are
 * recorded and undo the matching pending flag or session.
 */
#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Client/ClientControllerTexts.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace quorlin {
namespace {

// Names a session the host announced. Terminals get a fixed title, and agents get the display name
// of their agent kind when one is given. Services get the name of the remote host whose id
// matches, or else a fixed service title.
std::string titleOf(const SessionCreateMessage& create, const std::vector<HostStateSummary>& hosts) {
    switch (create.kind) {
    case SessionKind::terminal:
        return std::string(clientTexts::terminalTitle);
    case SessionKind::agent:
        return std::string(create.agentKind ? displayName(*create.agentKind) : clientTexts::agentTitle);
    case SessionKind::service:
        for (const auto& host : hosts) {
            if (create.remoteHostID && host.id == *create.remoteHostID)
                return host.name;
        }
        return std::string(clientTexts::serviceTitle);
    }
    // Reached only for a kind value outside the enumerators above.
    return std::string(clientTexts::terminalTitle);
}

bool lists(const std::vector<SessionSummary>& sessions, const Uuid& id) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const SessionSummary& s) { return s.id == id; });
}

} // namespace

void ClientController::handle(const QuorlinMessage& message, bool authenticated) {
    if (const auto* response = message.get<PairingResponse>()) {
        handlePairingResponse(*response, authenticated);
        return;
    }
    // Everything else counts only under the session key.
    if (!authenticated)
        return;
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, TerminalFrame>) {
                appendOutput(payload.sessionID, payload.data);
            } else if constexpr (std::is_same_v<T, AgentEvent>) {
                emit(payload);
            } else if constexpr (std::is_same_v<T, SessionListMessage>) {
                // Sessions missing from the new list lose their buffers before it is published:
                // old {A, B} and new {B, C} drops A's. The loop walks a copy of the old list.
                for (const auto& session : std::vector<SessionSummary>(sessions_)) {
                    if (!lists(payload.sessions, session.id))
                        discardBuffers(session.id);
                }
                publish(sessions_, payload.sessions);
            } else if constexpr (std::is_same_v<T, SessionCreateMessage>) {
                // A create for an id already listed is ignored, so the existing title and folder
                // stay.
                if (lists(sessions_, payload.sessionID))
                    return;
                auto sessions = sessions_;
                sessions.push_back({payload.sessionID, titleOf(payload, remoteHosts_), payload.kind,
                                    payload.workingDirectory, true});
                publish(sessions_, std::move(sessions));
            } else if constexpr (std::is_same_v<T, SessionCloseMessage>) {
                removeSession(payload.sessionID);
            } else if constexpr (std::is_same_v<T, HostListMessage>) {
                publish(remoteHosts_, payload.hosts);
            } else if constexpr (std::is_same_v<T, ServiceFrame>) {
                // operator[] makes an empty content entry on the first frame for a session, so
                // frames need no prior create.
                serviceContent_[payload.sessionID].apply(payload);
                changed();
            } else if constexpr (std::is_same_v<T, SystemStats>) {
                publish(systemStats_, std::optional(payload));
            } else if constexpr (std::is_same_v<T, FileList>) {
                publish(fileList_, std::optional(payload));
                publish(pendingFileList_, false);
                learnHostPath(payload.path);
            } else if constexpr (std::is_same_v<T, FileFrame>) {
                publish(fileContents_, std::optional(payload));
                publish(pendingFileRead_, false);
                learnHostPath(payload.path);
            } else if constexpr (std::is_same_v<T, GitStatus>) {
                publish(gitStatus_, std::optional(payload));
                publish(pendingGitStatus_, false);
                learnHostPath(payload.path);
            } else if constexpr (std::is_same_v<T, RequestFailure>) {
                handleRequestFailure(payload);
            } else if constexpr (std::is_same_v<T, PairingPayload>) {
                followPairingUpdate(payload);
            }
            // The rest are kinds a host never sends, or (deviceApproval, pong, notification)
            // ones that change nothing here.
        },
        message.payload());
}

void ClientController::appendOutput(const Uuid& id, ByteView bytes) {
    // Output for an id not yet known still gets a fresh buffer rather than being dropped.
    terminalOutput_[id].append(bytes);
    changed();
}

// An unknown id publishes the list unchanged and erases nothing.
void ClientController::removeSession(const Uuid& id) {
    auto sessions = sessions_;
    std::erase_if(sessions, [&](const SessionSummary& s) { return s.id == id; });
    publish(sessions_, std::move(sessions));
    discardBuffers(id);
}

void ClientController::discardBuffers(const Uuid& id) {
    terminalOutput_.erase(id);
    changed();
    serviceContent_.erase(id);
    changed();
}

void ClientController::learnHostPath(const std::string& path) {
    // Only the first usable path counts: once set, the home folder never changes. Relative or
    // tilde paths such as "~/code" are skipped, and a first part such as "tmp" in "/tmp/x" leaves
    // it unset for a later path to fill.
    if (hostHomeDirectory_ || path.empty() || path.front() != '/')
        return;
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    // Splits on '/' and skips empty parts, so "//Users//dev/app" gives Users, dev and app, and a
    // home of "/Users/dev".
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // A user's home folder on the host: /home/<name> or /Users/<name>, or /root for the superuser.
    if (parts.size() >= 2 && (parts[0] == "home" || parts[0] == "Users"))
        hostHomeDirectory_ = "/" + std::string(parts[0]) + "/" + std::string(parts[1]);
    else if (!parts.empty() && parts[0] == "root")
        hostHomeDirectory_ = "/root";
}

void ClientController::handleRequestFailure(const RequestFailure& failure) {
    // The failure is recorded first, for every request kind, before its own state is undone.
    publish(lastFailure_, std::optional(failure));
    switch (failure.request) {
    case RequestFailure::Request::sessionCreate:
        // A failed create without a session id removes nothing.
        if (failure.sessionID)
            removeSession(*failure.sessionID);
        break;
    case RequestFailure::Request::fileList:
        publish(pendingFileList_, false);
        break;
    case RequestFailure::Request::fileRead:
        publish(pendingFileRead_, false);
        break;
    case RequestFailure::Request::gitStatus:
        publish(pendingGitStatus_, false);
        break;
    case RequestFailure::Request::systemStats:
        // Stats requests have no pending flag, so only the record above changes.
        break;
    }
}

} // namespace quorlin
