// The pairing rules with the real codec and device sessions over loopback endpoints.

#include "EngineFixture.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

class Pairing : public EngineFixture {
protected:
    // A device session on the current host session, connected, reporting to a recorder of its own.
    struct Device {
        std::shared_ptr<IrohSession> session;
        std::shared_ptr<DeviceRecorder> recorder = std::make_shared<DeviceRecorder>();
    };

    Device connect(const PairingIdentity& identity) {
        Device d;
        const auto payload = *controller->pairingPayload();
        d.session = IrohSession::create(IrohSession::Role::client, payload.nodeAddress,
                                        SessionCipher(identity, payload.publicKey),
                                        ConfiguredRelayPosture::directOnly, std::nullopt, systemClock(),
                                        systemSleep(), deviceEndpoint, deviceRuntime.executor());
        d.session->setDelegate(d.recorder);
        d.session->start();
        EXPECT_TRUE(runUntil([&] { return d.session->state() == TransportState::connected(); }));
        others.push_back(d.session);
        return d;
    }

    void ask(const Device& d, const PairingIdentity& identity, std::optional<std::string> token) {
        d.session->send(QuorlinMessage::pairingRequest(
            {identity.id(), identity.name(), identity.publicKeyData(), std::move(token)}));
    }

    // The device's answer once both parts arrived: approved or not, and whether it came sealed.
    std::optional<std::pair<bool, bool>> answer(const Device& d) {
        if (!runUntil([&] { return count<DeviceApproval>(*d.recorder) == 1; }, 5s))
            return std::nullopt;
        for (const auto& entry : d.recorder->received()) {
            if (const auto* approval = entry.message.get<DeviceApproval>())
                return std::pair{approval->approved, entry.authenticated};
        }
        return std::nullopt;
    }

    void TearDown() override {
        for (auto& session : others)
            session->stop();
        EngineFixture::TearDown();
    }

    std::vector<std::shared_ptr<IrohSession>> others;
};

} // namespace

TEST_F(Pairing, TheApprovedKeyIsWelcomedBackAtOnceAndAnythingElseOfItsIdOrAStaleTokenIsRefused) {
    pairDevice();
    const auto token = controller->pairingPayload()->sessionToken;

    // Its own key without a token: approved at once, sealed, nothing pending, no notification.
    notifications.clear();
    auto again = connect(deviceIdentity);
    ask(again, deviceIdentity, std::nullopt);
    EXPECT_EQ(answer(again), (std::pair{true, true}));
    EXPECT_TRUE(controller->pendingDevices().empty());
    EXPECT_TRUE(notifications.empty());

    // Its id with another key: refused, plainly.
    const PairingIdentity impostor(deviceIdentity.id(), "Impostor");
    auto other = connect(impostor);
    ask(other, impostor, token);
    EXPECT_EQ(answer(other), (std::pair{false, false}));

    // A stale token is refused even with the approved key.
    auto stale = connect(deviceIdentity);
    ask(stale, deviceIdentity, "not-the-token");
    EXPECT_EQ(answer(stale), (std::pair{false, false}));
    EXPECT_TRUE(controller->pendingDevices().empty());
    EXPECT_EQ(controller->transportDiagnostic().phase, TransportDiagnosticPhase::pairingApproval);
}

TEST_F(Pairing, ARepeatedRequestMovesTheAnswerToItsNewerStreamAndTheListIsCapped) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto token = controller->pairingPayload()->sessionToken;
    auto first = connect(deviceIdentity);
    ask(first, deviceIdentity, token);
    ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 1; }));
    auto second = connect(deviceIdentity);
    ask(second, deviceIdentity, token);
    pump(200ms);
    ASSERT_EQ(controller->pendingDevices().size(), 1u);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].title, "Pairing request");
    EXPECT_EQ(notifications[0].body, "Phone");

    // Fifteen more fill the list; the next one is refused without a notification.
    std::vector<PairingIdentity> strangers;
    for (int i = 0; i < 16; ++i)
        strangers.emplace_back(Uuid::random(), "Stranger " + std::to_string(i));
    auto crowd = connect(strangers[0]);
    for (int i = 0; i < 15; ++i)
        ask(crowd, strangers[i], token);
    ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 16; }));
    auto late = connect(strangers[15]);
    ask(late, strangers[15], token);
    EXPECT_EQ(answer(late), (std::pair{false, false}));
    EXPECT_EQ(controller->pendingDevices().size(), 16u);
    EXPECT_EQ(notifications.size(), 16u);

    controller->approve(deviceIdentity.id());
    EXPECT_EQ(answer(second), (std::pair{true, true}));
    pump(100ms);
    EXPECT_EQ(count<DeviceApproval>(*first.recorder), 0u);
    EXPECT_TRUE(controller->hasApprovedDevice());
}

TEST_F(Pairing, DenyingTheApprovedDeviceRefusesItsProvenStreamsAndEndsItsSessions) {
    pairDevice();
    const auto id = Uuid::random();
    device->send(QuorlinMessage::sessionCreate({id, SessionKind::terminal, std::nullopt, "", std::nullopt}));
    ASSERT_TRUE(runUntil([&] { return controller->sessions().size() == 1; }));
    recorder->clear();

    controller->deny(deviceIdentity.id(), deviceIdentity.publicKeyData());
    EXPECT_FALSE(controller->hasApprovedDevice());
    EXPECT_TRUE(controller->sessions().empty());
    ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>() == 1; }));
    for (const auto& entry : recorder->received()) {
        if (entry.message.get<DeviceApproval>() || entry.message.get<PairingResponse>()) {
            EXPECT_FALSE(entry.authenticated);
        }
    }
    // The session stays up without a key: the device's sealed messages count no more.
    recorder->clear();
    device->send(QuorlinMessage::sessionCreate(
        {Uuid::random(), SessionKind::terminal, std::nullopt, "", std::nullopt}));
    pump(300ms);
    EXPECT_TRUE(controller->sessions().empty());
    EXPECT_TRUE(controller->pairingPayload().has_value());
}

TEST_F(Pairing, AfterAResetTheNewCodePairsAgain) {
    pairDevice();
    controller->resetPairing();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto token = controller->pairingPayload()->sessionToken;
    auto fresh = connect(deviceIdentity);
    ask(fresh, deviceIdentity, token);
    ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 1; }));
    controller->approve(deviceIdentity.id());
    EXPECT_EQ(answer(fresh), (std::pair{true, true}));
}

// Revoking a device that is being handed over to a new relay refuses it on both sessions; the
// old session carries the refusal and is stopped a second later.
TEST_F(Pairing, DenyingDuringAHandOffRefusesOnBothSessionsAndStopsTheOldOneASecondLater) {
    pairDevice();
    controller->setRelay(RelayConfiguration::disabled());
    ASSERT_TRUE(runUntil([&] {
        const auto received = recorder->received();
        return std::any_of(received.begin(), received.end(), [](const DeviceRecorder::Entry& e) {
            return e.message.get<PairingPayload>() != nullptr;
        });
    }));
    recorder->clear();

    controller->deny(deviceIdentity.id(), deviceIdentity.publicKeyData());
    ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>() == 1; }));
    for (const auto& entry : recorder->received()) {
        EXPECT_FALSE(entry.authenticated);
    }
    EXPECT_EQ(device->state(), TransportState::connected());
    EXPECT_TRUE(runUntil([&] { return device->state() != TransportState::connected(); }, 10s));
    // The current session carries on without a key.
    EXPECT_TRUE(controller->pairingPayload().has_value());
    EXPECT_FALSE(controller->hasApprovedDevice());
}
