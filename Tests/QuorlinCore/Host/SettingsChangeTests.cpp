// Settings changes through the engine: a relay change with the hand-off of an approved device
// over its old session, and the remote hosts with the host list.

#include "EngineFixture.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

class RelayHandoff : public EngineFixture {
protected:
    RelayHandoff() { relayHandoffGrace = 400ms; }

    std::optional<PairingPayload> updateReceived(const DeviceRecorder& from) const {
        for (const auto& entry : from.received()) {
            if (const auto* update = entry.message.get<PairingPayload>(); update && entry.authenticated)
                return *update;
        }
        return std::nullopt;
    }

    // A connected device is told the new address over its old session and moves without a new
    // approval; the old session ends with the grace period.
    void handOverTheDevice();
};

// The same over the live QUIC transport on 127.0.0.1.
class LiveRelayHandoff : public RelayHandoff {
protected:
    LiveRelayHandoff() { useLiveTransport(0x71, 0x72); }
};

} // namespace

TEST_F(RelayHandoff, OverLoopbackEndpoints) {
    handOverTheDevice();
}

TEST_F(LiveRelayHandoff, OverQuicOnLoopback) {
    handOverTheDevice();
}

// A self-hosted relay whose address does not parse fails the new session's binding, which the
// controller shows; nothing is thrown at the caller.
TEST_F(LiveRelayHandoff, AnUnparsableRelayAddressFailsTheBindingAndIsShown) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_NO_THROW(controller->setRelay(RelayConfiguration::selfHosted("not a url at all", "token")));
    ASSERT_TRUE(
        runUntil([&] { return controller->connectionState().which() == TransportState::Case::failed; }));
    EXPECT_EQ(controller->transportDiagnostic().failureCode, TransportFailureCode::endpointBind);
    EXPECT_FALSE(controller->pairingPayload().has_value());
}

void RelayHandoff::handOverTheDevice() {
    pairDevice();
    const auto oldPayload = *controller->pairingPayload();
    controller->setRelay(RelayConfiguration::disabled());
    EXPECT_EQ(controller->relayConfiguration(), RelayConfiguration::disabled());
    EXPECT_FALSE(controller->pairingPayload().has_value());

    // The old session stays up and carries the new code.
    ASSERT_TRUE(runUntil([&] { return updateReceived(*recorder).has_value(); }));
    const auto update = *updateReceived(*recorder);
    EXPECT_EQ(update, *controller->pairingPayload());
    EXPECT_TRUE(update.identifiesSamePairing(oldPayload));
    EXPECT_EQ(update.configuredRelayPosture, ConfiguredRelayPosture::directOnly);
    EXPECT_EQ(device->state(), TransportState::connected());

    // The device moves: its key is already installed in the new session, so it is approved at once.
    auto moved = std::make_shared<DeviceRecorder>();
    auto newDevice = dial(update, moved);
    ASSERT_TRUE(runUntil([&] { return newDevice->state() == TransportState::connected(); }));
    newDevice->send(QuorlinMessage::pairingRequest(
        {deviceIdentity.id(), deviceIdentity.name(), deviceIdentity.publicKeyData(), update.sessionToken}));
    ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>(*moved) == 1; }));
    for (const auto& entry : moved->received())
        EXPECT_TRUE(entry.authenticated);
    EXPECT_TRUE(controller->pendingDevices().empty());
    newDevice->send(QuorlinMessage::ping());
    ASSERT_TRUE(runUntil([&] { return count<QuorlinMessage::Pong>(*moved) == 1; }));

    // When the grace period is over the old session goes: its device loses the connection.
    EXPECT_TRUE(runUntil([&] { return device->state() != TransportState::connected(); }, 10s));
    EXPECT_EQ(newDevice->state(), TransportState::connected());
    newDevice->stop();
}

TEST_F(RelayHandoff, WithoutADeviceTheSessionIsReplacedAndAnUnchangedOrUnsavableSettingChangesNothing) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto first = *controller->pairingPayload();

    // Shared with the controller, which outlives this body and may still report a change.
    const auto changes = std::make_shared<int>(0);
    controller->setOnChange([changes] { ++*changes; });
    controller->setRelay(RelayConfiguration::n0Default());
    EXPECT_EQ(*changes, 0);
    EXPECT_EQ(controller->pairingPayload(), first);

    controller->setRelay(RelayConfiguration::selfHosted("https://relay.example", "token"));
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_EQ(controller->pairingPayload()->relayAuthToken, "token");
    EXPECT_EQ(controller->pairingPayload()->configuredRelayPosture, ConfiguredRelayPosture::pinnedSelfHosted);

    // The settings folder turns into a file: the save fails and nothing changes.
    const auto kept = *controller->pairingPayload();
    const auto folder = settingsFile().parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    EXPECT_ANY_THROW(controller->setRelay(RelayConfiguration::disabled()));
    EXPECT_EQ(controller->relayConfiguration(),
              RelayConfiguration::selfHosted("https://relay.example", "token"));
    pump(100ms);
    EXPECT_EQ(controller->pairingPayload(), kept);
}

TEST_F(RelayHandoff, CancellingLeavesNoSessionUntilARestart) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto payload = *controller->pairingPayload();
    controller->cancelConnectionAttempt();
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    EXPECT_EQ(controller->transportDiagnostic().phase, TransportDiagnosticPhase::cancelled);
    EXPECT_EQ(controller->pairingPayload(), payload);
    pump(200ms);
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());

    controller->restartPairing();
    EXPECT_FALSE(controller->pairingPayload().has_value());
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
}

TEST_F(EngineFixture, TheHostListReportsEachKindAndAFailedSaveKeepsTheOldList) {
    pairDevice();
    const SSHSpec tunnel{"127.0.0.1", std::nullopt, 80, 18080};
    const std::vector<RemoteHostConfig> hosts{
        {Uuid::random(), "here", false, ConnectionConfig::local(), std::nullopt},
        {Uuid::random(), "shell", false, ConnectionConfig::sshPTY("box"), std::nullopt},
        {Uuid::random(), "web", false, ConnectionConfig::sshTunnelToHTTP(tunnel, "http://127.0.0.1:18080"),
         std::nullopt},
        {Uuid::random(), "socket", false, ConnectionConfig::sshTunnelToWS(tunnel, "ws://127.0.0.1:18080"),
         std::nullopt},
        {Uuid::random(), "site", false, ConnectionConfig::directHTTP("http://127.0.0.1:1"), std::nullopt},
        {Uuid::random(), "feed", false, ConnectionConfig::directWS("ws://127.0.0.1:1"), std::nullopt},
    };
    controller->saveRemoteHosts(hosts);
    EXPECT_EQ(controller->remoteHosts(), hosts);
    ASSERT_TRUE(runUntil([&] { return count<HostListMessage>() >= 1; }));
    const auto received = recorder->received();
    const HostListMessage* list = nullptr;
    for (const auto& entry : received) {
        if (const auto* l = entry.message.get<HostListMessage>())
            list = l;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->hosts.size(), hosts.size());
    struct Expected {
        TunnelState state;
        bool pty;
        bool service;
    };
    const Expected expected[] = {
        {TunnelState::connected(), false, false},   {TunnelState::connected(), true, false},
        {TunnelState::disconnected(), false, true}, {TunnelState::disconnected(), false, true},
        {TunnelState::connected(), false, true},    {TunnelState::connected(), false, true},
    };
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(list->hosts[i].id, hosts[i].id);
        EXPECT_EQ(list->hosts[i].name, hosts[i].name);
        EXPECT_EQ(list->hosts[i].state, expected[i].state) << hosts[i].name;
        EXPECT_EQ(list->hosts[i].supportsPTY, expected[i].pty) << hosts[i].name;
        EXPECT_EQ(list->hosts[i].supportsService, expected[i].service) << hosts[i].name;
    }

    // Removing every host still sends a list, an empty one.
    recorder->clear();
    for (const auto& host : hosts)
        controller->removeRemoteHost(host.id);
    ASSERT_TRUE(runUntil([&] {
        const auto now = recorder->received();
        return !now.empty() && now.back().message.get<HostListMessage>() &&
               now.back().message.get<HostListMessage>()->hosts.empty();
    }));

    // A settings folder that cannot be written: the list stays and nothing is sent.
    pump(200ms);
    recorder->clear();
    const auto folder = settingsFile().parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    EXPECT_ANY_THROW(controller->saveRemoteHosts(hosts));
    EXPECT_TRUE(controller->remoteHosts().empty());
    pump(200ms);
    EXPECT_EQ(count<HostListMessage>(), 0u);
}
