/*
 * Checks that ConnectionBadge::of picks a dot colour for each transport phase and builds a
 * capitalised "PHASE · PATH" label.
 */
#include "QuorlinHost/Presenters/ConnectionBadge.hpp"

#include <gtest/gtest.h>

namespace quorlin {
namespace {

TEST(ConnectionBadge, DotFollowsThePhase) {
    const std::vector<std::pair<TransportDiagnosticPhase, BadgeDot>> cases{
        {TransportDiagnosticPhase::endpointBind, BadgeDot::accent},
        {TransportDiagnosticPhase::dialing, BadgeDot::accent},
        {TransportDiagnosticPhase::quicConnected, BadgeDot::accent},
        {TransportDiagnosticPhase::pairingApproval, BadgeDot::accent},
        {TransportDiagnosticPhase::encryptedSessionReady, BadgeDot::success},
        {TransportDiagnosticPhase::reconnecting, BadgeDot::accent},
        {TransportDiagnosticPhase::failed, BadgeDot::destructive},
        {TransportDiagnosticPhase::cancelled, BadgeDot::paper4},
    };
    // Matching the table's size to allTransportDiagnosticPhases makes a newly added phase fail
    // here until its case is listed. It compares counts only, not which phases are present.
    ASSERT_EQ(cases.size(), allTransportDiagnosticPhases.size());
    for (const auto& [phase, dot] : cases) {
        TransportDiagnosticSnapshot snapshot;
        snapshot.phase = phase;
        // Streaming the phase's display name identifies which case failed.
        EXPECT_EQ(ConnectionBadge::of(snapshot).dot, dot) << displayName(phase);
    }
}

TEST(ConnectionBadge, LabelIsPhaseAndPathInCapitals) {
    struct Case {
        TransportDiagnosticPhase phase;
        SelectedTransportPath path;
        const char* label;
    };
    // The label uses the phase's display wording, not the enum name; for example pairingApproval
    // becomes "WAITING FOR APPROVAL".
    const Case cases[]{
        {TransportDiagnosticPhase::pairingApproval, SelectedTransportPath::unknown,
         "WAITING FOR APPROVAL · UNKNOWN"},
        {TransportDiagnosticPhase::encryptedSessionReady, SelectedTransportPath::relay,
         "ENCRYPTED SESSION READY · RELAY"},
        {TransportDiagnosticPhase::quicConnected, SelectedTransportPath::direct, "QUIC CONNECTED · DIRECT"},
    };
    for (const auto& c : cases) {
        TransportDiagnosticSnapshot snapshot;
        snapshot.phase = c.phase;
        snapshot.selectedPath = c.path;
        // An explicit English US locale keeps the expected text from depending on the system
        // locale of the machine running the test.
        EXPECT_EQ(ConnectionBadge::of(snapshot, QLocale(QLocale::English, QLocale::UnitedStates))
                      .label.toStdString(),
                  c.label);
    }
}

} // namespace
} // namespace quorlin
