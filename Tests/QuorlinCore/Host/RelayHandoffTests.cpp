// Relay changes: a new transport session, and the hand-off of an approved, connected device to it
// over its old session.

#include "EngineFixture.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// Shortens relayHandoffGrace to 400 ms before the fixture builds the host, so the old session is
// stopped soon after a hand-off and the first test sees its device disconnect well inside the 10 s
// wait.
class RelayHandoff : public EngineFixture {
protected:
    RelayHandoff() { relayHandoffGrace = 400ms; }

    // Walks the device's messages in arrival order and returns the first PairingPayload that came
    // authenticated; an unsealed payload is skipped, and nullopt means no sealed one has arrived
    // yet.
    std::optional<PairingPayload> updateReceived(const DeviceRecorder& from) const {
        for (const auto& entry : from.received()) {
            if (const auto* update = entry.message.get<PairingPayload>(); update && entry.authenticated)
                return *update;
        }
        return std::nullopt;
    }
};

} // namespace

TEST_F(RelayHandoff, AConnectedDeviceIsToldTheNewAddressOverItsOldSessionAndMovesWithoutANewApproval) {
    pairDevice();
    const auto oldPayload = *controller->pairingPayload();
    controller->setRelay(RelayConfiguration::disabled());
    EXPECT_EQ(controller->relayConfiguration(), RelayConfiguration::disabled());
    // Right after setRelay returns there is no payload: the replacement session publishes its own
    // later, which the wait below relies on.
    EXPECT_FALSE(controller->pairingPayload().has_value());

    // The old session stays up and carries the new code.
    ASSERT_TRUE(runUntil([&] { return updateReceived(*recorder).has_value(); }));
    const auto update = *updateReceived(*recorder);
    // The sealed update equals the controller's new payload and identifiesSamePairing with the old
    // one; a disabled relay shows up as the directOnly posture.
    EXPECT_EQ(update, *controller->pairingPayload());
    EXPECT_TRUE(update.identifiesSamePairing(oldPayload));
    EXPECT_EQ(update.configuredRelayPosture, ConfiguredRelayPosture::directOnly);
    EXPECT_EQ(device->state(), TransportState::connected());

    // The device moves: its key is already installed in the new session, so it is approved at once.
    auto moved = std::make_shared<DeviceRecorder>();
    // dial connects a second device session to the address in the update, reporting to its own
    // recorder, moved.
    auto newDevice = dial(update, moved);
    ASSERT_TRUE(runUntil([&] { return newDevice->state() == TransportState::connected(); }));
    // The request uses the update's token. It is approved with nothing pending because the device
    // key already sits in the new session.
    newDevice->send(QuorlinMessage::pairingRequest(
        {deviceIdentity.id(), deviceIdentity.name(), deviceIdentity.publicKeyData(), update.sessionToken}));
    ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>(*moved) == 1; }));
    // Every message on the new session arrives authenticated, the approval included.
    for (const auto& entry : moved->received())
        EXPECT_TRUE(entry.authenticated);
    EXPECT_TRUE(controller->pendingDevices().empty());
    // A ping answered with one Pong shows sealed traffic keeps flowing after the approval.
    newDevice->send(QuorlinMessage::ping());
    ASSERT_TRUE(runUntil([&] { return count<QuorlinMessage::Pong>(*moved) == 1; }));

    // When the grace period is over the old session goes: its device loses the connection.
    EXPECT_TRUE(runUntil([&] { return device->state() != TransportState::connected(); }, 10s));
    // Stopping the old session leaves the new one connected.
    EXPECT_EQ(newDevice->state(), TransportState::connected());
    newDevice->stop();
}

TEST_F(RelayHandoff, WithoutADeviceTheSessionIsReplacedAndAnUnchangedOrUnsavableSettingChangesNothing) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto first = *controller->pairingPayload();

    int changes = 0;
    controller->setOnChange([&] { ++changes; });
    // The test name counts this as an unchanged setting: no onChange call, and the payload is
    // identical.
    controller->setRelay(RelayConfiguration::n0Default());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(controller->pairingPayload(), first);

    controller->setRelay(RelayConfiguration::selfHosted("https://relay.example", "token"));
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    // A self-hosted relay puts its auth token into the new payload and pins the posture to
    // pinnedSelfHosted.
    EXPECT_EQ(controller->pairingPayload()->relayAuthToken, "token");
    EXPECT_EQ(controller->pairingPayload()->configuredRelayPosture, ConfiguredRelayPosture::pinnedSelfHosted);

    // The settings folder turns into a file: the save fails and nothing changes.
    const auto kept = *controller->pairingPayload();
    const auto folder = settingsFile().parent_path();
    // Replacing the settings folder with a plain file makes the save fail. setRelay must throw
    // before it touches either the configuration or the session.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    EXPECT_ANY_THROW(controller->setRelay(RelayConfiguration::disabled()));
    EXPECT_EQ(controller->relayConfiguration(),
              RelayConfiguration::selfHosted("https://relay.example", "token"));
    // The pump gives any asynchronous replacement a chance to happen; the payload must still equal
    // kept.
    pump(100ms);
    EXPECT_EQ(controller->pairingPayload(), kept);
}

TEST_F(RelayHandoff, CancellingLeavesNoSessionUntilARestart) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto payload = *controller->pairingPayload();
    // Cancelling drops to disconnected with phase cancelled but keeps the last payload.
    controller->cancelConnectionAttempt();
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    EXPECT_EQ(controller->transportDiagnostic().phase, TransportDiagnosticPhase::cancelled);
    EXPECT_EQ(controller->pairingPayload(), payload);
    // After 200 ms the state is still disconnected, so no reconnect starts by itself.
    pump(200ms);
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());

    controller->restartPairing();
    // restartPairing clears the payload at once; a new one only appears once the new session is
    // up.
    EXPECT_FALSE(controller->pairingPayload().has_value());
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
}
