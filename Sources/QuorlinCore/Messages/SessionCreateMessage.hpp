#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Messages/SessionKind.hpp"

#include <optional>
#include <string>

namespace quorlin {

// A client's request for a new session.
struct SessionCreateMessage {
    // Chosen by the client; the host registers the session under it and failures name it.
    Uuid sessionID;
    SessionKind kind;
    // Which agent to start; only looked at for kind `agent`.
    std::optional<AgentKind> agentKind;
    // The folder to start in; may be empty while the client knows no home folder.
    std::string workingDirectory;
    // A configured remote host to run the session on; absent to run it on this machine.
    std::optional<Uuid> remoteHostID;

    Json toJson() const;
    static SessionCreateMessage fromJson(const Json& value);
    bool operator==(const SessionCreateMessage&) const = default;
};

// From the client, a request to stop and forget a session; from the host, the confirmation
// that it no longer holds a session with this identifier.
struct SessionCloseMessage {
    Uuid sessionID;

    Json toJson() const;
    static SessionCloseMessage fromJson(const Json& value);
    bool operator==(const SessionCloseMessage&) const = default;
};

} // namespace quorlin
