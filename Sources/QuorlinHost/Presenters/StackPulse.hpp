#pragma once

#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticPhase.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace quorlin {

// One label and value row of a status panel.
struct StatusRow {
    std::string label;
    std::string value;
    bool operator==(const StatusRow&) const = default;
};

// The popover's "Stack pulse" panel: the phase of the connection attempt as its badge, and what
// the host is running and waiting on.
struct StackPulse {
    std::string badge;
    std::vector<StatusRow> rows;

    // Every listed agent session counts as an agent, running or not; the remote-host row is
    // left out while none is configured.
    static StackPulse of(TransportDiagnosticPhase phase, const std::vector<SessionSummary>& sessions,
                         std::size_t remoteHostCount, std::size_t pendingDeviceCount);

    bool operator==(const StackPulse&) const = default;
};

} // namespace quorlin
