// A companion and a host engine in one process that reach each other only through real relays on
// 127.0.0.1: the host's QR text names its relay, the client pairs and runs a terminal through it,
// and when the host moves to a second relay the client follows the pushed code and works there.
//
// The host's UDP socket is on ::1 and the client's on 127.0.0.1, so no direct path exists between
// them: every QUIC packet they exchange goes through a relay's WebSocket.

#include "ClientRoadFixture.hpp"
#include "QuorlinRelay/RunningRelay.hpp"

#include "QuorlinCore/Client/TerminalText.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

relay::RelaySettings relaySettings(std::string token) {
    relay::RelaySettings settings;
    settings.token = std::move(token);
    return settings;
}

class ClientRelayRoad : public ClientRoadFixture {
protected:
    ClientRelayRoad() {
        hostBinder = [](RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            co_return co_await bindLiveHost(0x91, std::move(relay), loopbackEndpointOptions("::1"));
        };
        clientBinder =
            IrohSession::liveBinder([] { return Bytes(32, 0x92); }, loopbackEndpointOptions("127.0.0.1"));
    }

    void SetUp() override {
        // The host starts with the first relay already chosen.
        std::filesystem::create_directories(settingsFile().parent_path());
        HostSettingsStore(settingsFile())
            .save(HostSettings{{}, RelayConfiguration::selfHosted(url(first), "first-token")});
        EngineFixture::SetUp();
        createClient(clientEnvironment());
    }

    static std::string url(const relay::testing::RunningRelay& relay) {
        return "ws://127.0.0.1:" + std::to_string(relay.port());
    }

    // Opens a terminal, has it print `word` followed by 42, finds that in the scrollback and
    // closes the terminal again.
    void runTerminal(const std::string& word) {
        const auto id = client->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(runUntil([&] { return hasEvent(*id, AgentEventKind::started); }, 60s));
        client->sendInput(*id, "echo " + word + "-$((6*7))\n");
        ASSERT_TRUE(
            runUntil([&] { return scrollback(*id).find(word + "-42\r\n") != std::string::npos; }, 60s));
        const auto transcript = TerminalText::transcript(client->terminalOutput().at(*id).data());
        EXPECT_NE(transcript.find(word + "-42\n"), std::string::npos);
        client->closeSession(*id);
        ASSERT_TRUE(runUntil(
            [&] { return controller->sessions().empty() && hasEvent(*id, AgentEventKind::finished); }, 60s));
    }

    // Both ends see a connection whose selected path is the relay.
    void expectRelayedPaths() {
        EXPECT_TRUE(runUntil(
            [&] {
                return client->transportDiagnostic().selectedPath == SelectedTransportPath::relay &&
                       controller->transportDiagnostic().selectedPath == SelectedTransportPath::relay;
            },
            60s))
            << "client path " << displayName(client->transportDiagnostic().selectedPath) << ", host path "
            << displayName(controller->transportDiagnostic().selectedPath);
    }

    relay::testing::RunningRelay first{relaySettings("first-token")};
    relay::testing::RunningRelay second{relaySettings("second-token")};
};

} // namespace

TEST_F(ClientRelayRoad, PairsRunsATerminalAndFollowsTheHostToAnotherRelay) {
    // The code the host shows names its relay and token, and goes to the client as QR text.
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }, 60s));
    const auto shown = *controller->pairingPayload();
    const auto scanned = PairingPayload::fromQRString(shown.qrString());
    EXPECT_EQ(scanned, shown);
    EXPECT_EQ(scanned.nodeAddress.relayURL, url(first));
    EXPECT_EQ(scanned.relayAuthToken, "first-token");
    // The host's only direct address is one the client's IPv4 socket cannot send to.
    EXPECT_FALSE(scanned.nodeAddress.directAddresses.empty());
    for (const auto& direct : scanned.nodeAddress.directAddresses)
        EXPECT_EQ(direct.rfind("[::1]:", 0), 0u) << direct;

    client->pair(scanned);
    ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 1; }, 60s));
    EXPECT_EQ(controller->pendingDevices().front().deviceID, client->identity().id());
    controller->approve(client->identity().id());
    ASSERT_TRUE(runUntil([&] { return clientConnected(); }, 60s));
    EXPECT_EQ(first.statistics().endpoints.load(), 2u);

    const auto forwardedBefore = first.statistics().forwarded.load();
    ASSERT_NO_FATAL_FAILURE(runTerminal("first"));
    EXPECT_GT(first.statistics().forwarded.load(), forwardedBefore);
    expectRelayedPaths();

    // The host moves to the second relay: the client is sent the new code over the old session,
    // dials through the second relay and is let in without another approval.
    controller->setRelay(RelayConfiguration::selfHosted(url(second), "second-token"));
    ASSERT_TRUE(runUntil(
        [&] {
            return updates.size() == 1 && clientConnected() &&
                   client->pairedHost()->nodeAddress.relayURL == url(second) &&
                   client->transportDiagnostic().phase == TransportDiagnosticPhase::encryptedSessionReady;
        },
        60s));
    const auto moved = *controller->pairingPayload();
    EXPECT_EQ(updates[0], moved);
    EXPECT_EQ(client->pairedHost(), moved);
    EXPECT_TRUE(moved.identifiesSamePairing(shown));
    EXPECT_EQ(moved.nodeAddress.relayURL, url(second));
    EXPECT_EQ(moved.relayAuthToken, "second-token");
    EXPECT_TRUE(controller->pendingDevices().empty());
    EXPECT_EQ(second.statistics().endpoints.load(), 2u);

    const auto forwardedOnSecond = second.statistics().forwarded.load();
    ASSERT_NO_FATAL_FAILURE(runTerminal("second"));
    EXPECT_GT(second.statistics().forwarded.load(), forwardedOnSecond);
    expectRelayedPaths();
    EXPECT_EQ(second.statistics().refusedProofs.load(), 0u);
    EXPECT_EQ(first.statistics().refusedProofs.load(), 0u);
}
