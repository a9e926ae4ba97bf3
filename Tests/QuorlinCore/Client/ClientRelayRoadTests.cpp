// A companion and a host engine in one process that reach each other only through real relays on
// 127.0.0.1: the host's QR text names its relay, the client pairs and runs a terminal through it,
// and when the host moves to a second relay the client follows the pushed code and works there.
//
// The host's UDP socket is on ::1 and the client's on 127.0.0.1, so no direct path exists between
// them: every QUIC packet they exchange goes through a relay's WebSocket.

#include "../Host/EngineFixture.hpp"
#include "ClientRoadSupport.hpp"
#include "QuorlinRelay/RunningRelay.hpp"

#include "QuorlinCore/Client/ClientController.hpp"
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

class ClientRelayRoad : public EngineFixture {
protected:
    ClientRelayRoad() {
        hostBinder = [](RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            LiveEndpointOptions options;
            options.keepPortAcrossRestarts = false;
            options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0)};
            co_return co_await LiveIrohEndpoint::bind(
                Bytes(32, 0x91), Bytes(IrohSession::quorlinALPN.begin(), IrohSession::quorlinALPN.end()),
                std::move(relay), options);
        };
        LiveEndpointOptions options;
        options.keepPortAcrossRestarts = false;
        options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
        clientBinder = IrohSession::liveBinder([] { return Bytes(32, 0x92); }, options);
    }

    void SetUp() override {
        // The host starts with the first relay already chosen.
        std::filesystem::create_directories(settingsFile().parent_path());
        HostSettingsStore(settingsFile())
            .save(HostSettings{{}, RelayConfiguration::selfHosted(url(first), "first-token")});
        EngineFixture::SetUp();

        ClientController::Environment environment;
        environment.main = main;
        environment.tasks = deviceRuntime.executor();
        auto noting = [this, bind = clientBinder](
                          RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            auto endpoint = co_await bind(std::move(relay));
            std::lock_guard guard(clientEndpointsMutex);
            clientEndpoints.push_back(endpoint);
            co_return endpoint;
        };
        client = ClientController::create("Phone", std::nullopt, noting, environment);
        client->setOnAgentEvent([this](const AgentEvent& event) { events.push_back(event); });
        client->setOnPairingUpdated([this](const PairingPayload& payload) { updates.push_back(payload); });
    }

    void TearDown() override {
        if (client)
            client->disconnect();
        client.reset();
        EXPECT_TRUE(runUntil([&] {
            std::lock_guard guard(clientEndpointsMutex);
            return std::all_of(clientEndpoints.begin(), clientEndpoints.end(),
                               [](const std::weak_ptr<IrohEndpointing>& e) { return e.expired(); });
        }));
        EngineFixture::TearDown();
    }

    static std::string url(const relay::testing::RunningRelay& relay) {
        return "ws://127.0.0.1:" + std::to_string(relay.port());
    }

    bool clientConnected() const { return client->connectionState() == TransportState::connected(); }
    bool hasEvent(const Uuid& id, AgentEventKind kind) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const AgentEvent& e) { return e.sessionID == id && e.kind == kind; });
    }
    std::string scrollback(const Uuid& id) const {
        const auto found = client->terminalOutput().find(id);
        return found == client->terminalOutput().end() ? std::string()
                                                       : std::string(asText(found->second.data()));
    }

    // Opens a terminal, has it print `word` followed by 42, finds that in the scrollback and
    // closes the terminal again.
    void runTerminal(const std::string& word) {
        const auto id = client->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(runUntil([&] { return hasEvent(*id, AgentEventKind::started); }, 60s));
        client->sendInput(*id, "echo " + word + "-$((6*7))\n");
        ASSERT_TRUE(runUntil([&] { return scrollback(*id).find(word + "-42\r\n") != std::string::npos; }, 60s));
        const auto transcript = TerminalText::transcript(client->terminalOutput().at(*id).data());
        EXPECT_NE(transcript.find(word + "-42\n"), std::string::npos);
        client->closeSession(*id);
        ASSERT_TRUE(runUntil(
            [&] { return controller->sessions().empty() && hasEvent(*id, AgentEventKind::finished); }, 60s));
    }

    // Both ends see a connection whose selected path is the relay.
    void expectRelayedPaths() {
        EXPECT_TRUE(runUntil([&] {
            return client->transportDiagnostic().selectedPath == SelectedTransportPath::relay &&
                   controller->transportDiagnostic().selectedPath == SelectedTransportPath::relay;
        }, 60s)) << "client path " << displayName(client->transportDiagnostic().selectedPath) << ", host path "
                 << displayName(controller->transportDiagnostic().selectedPath);
    }

    relay::testing::RunningRelay first{relaySettings("first-token")};
    relay::testing::RunningRelay second{relaySettings("second-token")};
    IrohSession::EndpointBinder clientBinder;
    std::mutex clientEndpointsMutex;
    std::vector<std::weak_ptr<IrohEndpointing>> clientEndpoints;
    std::shared_ptr<ClientController> client;
    std::vector<AgentEvent> events;
    std::vector<PairingPayload> updates;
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
    ASSERT_TRUE(runUntil([&] {
        return updates.size() == 1 && clientConnected() &&
               client->pairedHost()->nodeAddress.relayURL == url(second) &&
               client->transportDiagnostic().phase == TransportDiagnosticPhase::encryptedSessionReady;
    }, 60s));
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
