#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"

#include <string>

namespace quorlin {

// A snapshot of a local or remote terminal or agent session, from which the host lists it.
struct AgentSessionSummary {
    Uuid id;
    AgentKind kind;
    // A path, or for a remote session the host's name, ":" and the path.
    std::string workingDirectory;
    bool isRunning;

    bool operator==(const AgentSessionSummary&) const = default;
};

} // namespace quorlin
