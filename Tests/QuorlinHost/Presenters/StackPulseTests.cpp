/*
 * Checks the status rows and the badge that StackPulse::of derives from the transport phase, the
 * sessions, and the counts of remote hosts and pending devices.
 */
#include "QuorlinHost/Presenters/StackPulse.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// A session of the given kind, running unless told otherwise.
SessionSummary session(SessionKind kind, bool running = true) {
    return {Uuid::random(), "title", kind, "/home/me", running};
}

TEST(StackPulse, CountsRowsAndLeavesOutRemoteHostsWhenNone) {
    struct Case {
        const char* name;
        std::vector<SessionSummary> sessions;
        std::size_t remoteHosts;
        std::size_t pending;
        std::vector<StatusRow> rows;
    };
    const std::vector<Case> cases{
        {"empty host",
         {},
         0,
         0,
         {{"Sessions", "0 active"}, {"Agents", "0 running"}, {"Pending devices", "0 waiting"}}},
        {"one remote host goes between agents and pending devices",
         {},
         1,
         0,
         {{"Sessions", "0 active"},
          {"Agents", "0 running"},
          {"Remote hosts", "1 configured"},
          {"Pending devices", "0 waiting"}}},
        {"agents counted whether running or not; terminals and services are not agents",
         {session(SessionKind::agent), session(SessionKind::agent, false), session(SessionKind::terminal),
          session(SessionKind::service)},
         0,
         12,
         {{"Sessions", "4 active"}, {"Agents", "2 running"}, {"Pending devices", "12 waiting"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sessions counts every session, and Agents counts agent sessions whether running or not.
        // The Remote hosts row appears only for a nonzero count, between Agents and Pending
        // devices. The pairing approval phase gives the badge.
        const auto pulse =
            StackPulse::of(TransportDiagnosticPhase::pairingApproval, c.sessions, c.remoteHosts, c.pending);
        EXPECT_EQ(pulse.rows, c.rows);
        EXPECT_EQ(pulse.badge, "Waiting for approval");
    }
}

} // namespace
} // namespace quorlin
