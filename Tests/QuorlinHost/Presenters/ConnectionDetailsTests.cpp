/*
 * Checks ConnectionDetails::of, which turns a transport diagnostic snapshot into ordered label and
 * value rows, an optional detail text and one action button. It also checks the path, retry and
 * advertised label helpers it uses. Every snapshot starts from one fixed attempt ID and update
 * time, so each test changes only the fields it cares about.
 */
#include "QuorlinHost/Presenters/ConnectionDetails.hpp"

#include "QuorlinHost/Presenters/DiagnosticDateFormat.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorlin {
namespace {

// A fixed locale and the UTC zone keep the formatted dates the same on any machine.
const DiagnosticDateFormat utcAmerican(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone("UTC"));
const Date updated = Date(std::chrono::seconds(1767625445));   // Jan 5, 2026 3:04:05 PM UTC
const Date succeeded = Date(std::chrono::seconds(1767538800)); // Jan 4, 2026 3:00:00 PM UTC

TransportDiagnosticSnapshot snapshot(TransportDiagnosticPhase phase) {
    TransportDiagnosticSnapshot s;
    // parse returns an optional that is dereferenced here. The expected Attempt row shows the ID
    // in lower case.
    s.attemptID = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0FA1B2C3D4");
    s.phase = phase;
    s.updatedAt = updated;
    return s;
}

TEST(ConnectionDetails, OneButtonFitsEachPhase) {
    const std::vector<std::pair<TransportDiagnosticPhase, ConnectionAction>> cases{
        {TransportDiagnosticPhase::endpointBind, ConnectionAction::cancel},
        {TransportDiagnosticPhase::dialing, ConnectionAction::cancel},
        {TransportDiagnosticPhase::quicConnected, ConnectionAction::cancel},
        {TransportDiagnosticPhase::pairingApproval, ConnectionAction::cancel},
        {TransportDiagnosticPhase::encryptedSessionReady, ConnectionAction::none},
        {TransportDiagnosticPhase::reconnecting, ConnectionAction::cancel},
        {TransportDiagnosticPhase::failed, ConnectionAction::retry},
        {TransportDiagnosticPhase::cancelled, ConnectionAction::retry},
    };
    // The same count guard as in the badge test: a new phase fails here until it has an expected
    // action.
    ASSERT_EQ(cases.size(), allTransportDiagnosticPhases.size());
    for (const auto& [phase, action] : cases) {
        const auto details = ConnectionDetails::of(snapshot(phase), utcAmerican);
        EXPECT_EQ(details.action, action) << displayName(phase);
        // Whatever the phase, the first row is always Phase with its display name.
        EXPECT_EQ(details.rows.front(), (StatusRow{"Phase", std::string(displayName(phase))}));
    }
}

TEST(ConnectionDetails, MinimalSnapshotClosesWithUpdatedAndHasNoDetail) {
    const auto details = ConnectionDetails::of(snapshot(TransportDiagnosticPhase::endpointBind), utcAmerican);
    const std::vector<StatusRow> rows{
        {"Phase", "Preparing endpoint"},
        {"Relay posture", "Default (no relay)"},
        {"Advertised", "No path hints yet"},
        {"Port mapping", "None"},
        {"Selected path", "Unknown"},
        {"Attempt", "0a1b2c3d-4e5f-4a6b-8c7d-9e0fa1b2c3d4"},
        {"Retries", "0"},
        {"Updated", "Jan 5, 2026 3:04:05 PM"},
    };
    // A default snapshot lists Port mapping as "None" and omits the Last success and Failure rows,
    // which appear only when their fields are set.
    EXPECT_EQ(details.rows, rows);
    EXPECT_EQ(details.detail, std::nullopt);
}

// The default setting asks the router for a mapping: one line says which one it granted, or none;
// the other settings ask for none and have no such line.
TEST(ConnectionDetails, TheDefaultSettingShowsThePortMapping) {
    auto s = snapshot(TransportDiagnosticPhase::pairingApproval);
    // The third member names the granted mapping. Index 3 is the row after Phase, Relay posture
    // and Advertised.
    s.advertisedCapabilities = {false, true, "NAT-PMP"};
    EXPECT_EQ(ConnectionDetails::of(s, utcAmerican).rows.at(3),
              (StatusRow{"Port mapping", "NAT-PMP"}));
    for (const auto posture :
         {ConfiguredRelayPosture::pinnedSelfHosted, ConfiguredRelayPosture::directOnly}) {
        s.configuredRelayPosture = posture;
        for (const auto& row : ConnectionDetails::of(s, utcAmerican).rows)
            EXPECT_NE(row.label, "Port mapping");
    }
}

// Under pinnedSelfHosted the Port mapping row is dropped, so Selected path moves up one. Last
// success then Failure follow Updated, and detail passes the sanitized text through unchanged.
TEST(ConnectionDetails, FullSnapshotAddsLastSuccessFailureAndDetail) {
    auto s = snapshot(TransportDiagnosticPhase::failed);
    s.configuredRelayPosture = ConfiguredRelayPosture::pinnedSelfHosted;
    s.advertisedCapabilities = {true, true};
    s.selectedPath = SelectedTransportPath::relay;
    s.selectedPathRTTMilliseconds = 42;
    s.retryCount = 3;
    s.retryBackoffSeconds = 8;
    s.lastSuccessfulConnectionTime = succeeded;
    s.failureCode = TransportFailureCode::relayUnreachable;
    s.sanitizedDetail = "The configured relay could not be reached.";
    const auto details = ConnectionDetails::of(s, utcAmerican);
    const std::vector<StatusRow> rows{
        {"Phase", "Connection failed"},
        {"Relay posture", "Pinned self-hosted"},
        {"Advertised", "Relay hint + direct addresses"},
        {"Selected path", "Relay · 42 ms RTT"},
        {"Attempt", "0a1b2c3d-4e5f-4a6b-8c7d-9e0fa1b2c3d4"},
        {"Retries", "3 · next in 8s"},
        {"Updated", "Jan 5, 2026 3:04:05 PM"},
        {"Last success", "Jan 4, 2026 3:00:00 PM"},
        {"Failure", "Relay unreachable"},
    };
    EXPECT_EQ(details.rows, rows);
    EXPECT_EQ(details.detail, s.sanitizedDetail);
    EXPECT_EQ(details.action, ConnectionAction::retry);
}

TEST(ConnectionDetails, PathRetryAndAdvertisedLabels) {
    auto s = snapshot(TransportDiagnosticPhase::reconnecting);
    s.selectedPath = SelectedTransportPath::relay;
    // With no RTT set the path label is the name alone. An RTT of 0 is still shown, so an unset
    // RTT and a zero RTT are told apart.
    EXPECT_EQ(ConnectionDetails::pathLabel(s), "Relay");
    s.selectedPath = SelectedTransportPath::direct;
    s.selectedPathRTTMilliseconds = 0;
    EXPECT_EQ(ConnectionDetails::pathLabel(s), "Direct · 0 ms RTT");

    s.retryCount = 3;
    // The count stands alone until a backoff is set, which then adds "next in Ns".
    EXPECT_EQ(ConnectionDetails::retryLabel(s), "3");
    s.retryBackoffSeconds = 30;
    EXPECT_EQ(ConnectionDetails::retryLabel(s), "3 · next in 30s");

    // Each flag set alone names its own hint; both set join them with " + ", as in the full
    // snapshot above.
    EXPECT_EQ(ConnectionDetails::advertisedLabel({true, false}), "Relay hint");
    EXPECT_EQ(ConnectionDetails::advertisedLabel({false, true}), "Direct addresses");
}

} // namespace
} // namespace quorlin
