#pragma once

#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Messages/SessionKind.hpp"

#include <string>
#include <vector>

namespace quorlin {

// One session as the host lists it. An ended session stays listed, not running, until closed.
struct SessionSummary {
    // The session identifier the client chose when it asked for the session.
    Uuid id;
    std::string title;
    SessionKind kind;
    // A path, or "<remote host>:<path>" for a session on a remote host.
    std::string workingDirectory;
    bool isRunning;

    Json toJson() const;
    static SessionSummary fromJson(const Json& value);
    bool operator==(const SessionSummary&) const = default;
};

// Every session the host holds, in no particular order. The list is complete: a session not
// in it is no longer held.
struct SessionListMessage {
    std::vector<SessionSummary> sessions;

    Json toJson() const;
    static SessionListMessage fromJson(const Json& value);
    bool operator==(const SessionListMessage&) const = default;
};

} // namespace quorlin
