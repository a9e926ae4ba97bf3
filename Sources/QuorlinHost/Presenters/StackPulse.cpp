/*
 * Builds the status panel's badge from the transport phase, and its rows from the session list and
 * two counts. Each row's value is a number followed by a suffix.
 */
#include "QuorlinHost/Presenters/StackPulse.hpp"

#include "QuorlinHost/Presenters/PopoverTexts.hpp"

#include <algorithm>

namespace quorlin {

namespace {

StatusRow countRow(std::string_view label, std::size_t count, std::string_view suffix) {
    std::string value = std::to_string(count);
    value += suffix;
    return {std::string(label), std::move(value)};
}

} // namespace

StackPulse StackPulse::of(TransportDiagnosticPhase phase, const std::vector<SessionSummary>& sessions,
                          std::size_t remoteHostCount, std::size_t pendingDeviceCount) {
    namespace T = PopoverTexts;
    // Counts only the sessions whose kind is agent, so the agents value never exceeds the sessions
    // value.
    const auto agents =
        static_cast<std::size_t>(std::count_if(sessions.begin(), sessions.end(), [](const SessionSummary& s) {
            return s.kind == SessionKind::agent;
        }));
    StackPulse pulse{std::string(displayName(phase)), {}};
    pulse.rows.push_back(countRow(T::sessionsLabel, sessions.size(), T::sessionsSuffix));
    pulse.rows.push_back(countRow(T::agentsLabel, agents, T::agentsSuffix));
    // Rows run sessions, agents, remote hosts when any are configured, then pending devices. With
    // no remote hosts that gives three rows.
    if (remoteHostCount != 0)
        pulse.rows.push_back(countRow(T::remoteHostsLabel, remoteHostCount, T::remoteHostsSuffix));
    pulse.rows.push_back(countRow(T::pendingDevicesLabel, pendingDeviceCount, T::pendingDevicesSuffix));
    return pulse;
}

} // namespace quorlin
