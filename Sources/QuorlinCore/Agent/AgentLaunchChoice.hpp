#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"

#include <optional>
#include <string>

namespace quorlin {

// One entry of a client's launch menu. Whoever builds the menu chooses the title.
struct AgentLaunchChoice {
    // Absent for the generic entry.
    std::optional<AgentKind> kind;
    std::string title;

    // The kind's raw value, or "generic"; two choices of the same kind share it whatever their titles.
    std::string id() const { return kind ? std::string(rawValue(*kind)) : std::string("generic"); }

    bool operator==(const AgentLaunchChoice&) const = default;
};

} // namespace quorlin
