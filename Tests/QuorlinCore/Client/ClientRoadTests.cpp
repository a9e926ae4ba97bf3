// The whole road of a companion against a host engine in one process: the host's code read back
// from its QR text, pairing with the user's approval, a terminal, files, git and statistics, a
// relay change the client follows, a host restart it reconnects to, and a reset that refuses it.
// Once over live QUIC on 127.0.0.1, once over loopback endpoints on virtual time.

#include "ClientRoadFixture.hpp"

#include "QuorlinCore/Async/VirtualClock.hpp"
#include "QuorlinCore/Client/TerminalText.hpp"

#include <atomic>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view declined =
    "Your computer declined this device or reset pairing. Re-scan its pairing QR.";

class ClientRoad : public ClientRoadFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        std::filesystem::create_directory(home.path() / "docs");
        std::ofstream(home.path() / "docs" / "a.txt") << "hello";
        repository = home.path() / "repo";
        std::filesystem::create_directory(repository);
        const auto git = "cd '" + repository.string() +
                         "' && git init -q -b trunk && git -c user.name=T -c user.email=t@e commit -q "
                         "--allow-empty -m first";
        ASSERT_EQ(std::system(git.c_str()), 0);

        auto environment = clientEnvironment();
        configureClient(environment);
        createClient(environment);
    }

    virtual void configureClient(ClientController::Environment& environment) = 0;
    // Ends the client's retry wait now pending.
    virtual void releaseRetry() = 0;
    virtual std::vector<std::chrono::nanoseconds> clientWaits() = 0;
    // The old session's hand-off is over.
    virtual void endGrace() = 0;
    // The host is about to come back on the key and address it had.
    virtual void keepHostAddress(const IrohNodeAddress& address) = 0;

    std::shared_ptr<HostController> makeHost() {
        HostController::Environment environment;
        environment.main = main;
        environment.tasks = runtime.executor();
        configureEnvironment(environment);
        return HostController::create("Studio", std::make_shared<PairingIdentityStore>(keychain, "tests"),
                                      std::make_shared<HostSettingsStore>(settingsFile()), std::nullopt,
                                      hostBinder, relayHandoffGrace, environment);
    }

    bool clientWaitsToRedial() const {
        return client->transportDiagnostic().phase == TransportDiagnosticPhase::reconnecting &&
               client->transportDiagnostic().retryBackoffSeconds == 1 &&
               client->connectionState() == TransportState::connecting();
    }

    // The user approves the one device waiting.
    void approveTheClient() {
        ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 1; }));
        const auto pending = controller->pendingDevices().front();
        EXPECT_EQ(pending.deviceID, client->identity().id());
        EXPECT_EQ(pending.deviceName, "Phone");
        EXPECT_EQ(client->connectionState(), TransportState::connecting());
        controller->approve(pending.deviceID);
        ASSERT_TRUE(runUntil([&] { return clientConnected(); }));
    }

    void road();

    std::filesystem::path repository;
};

void ClientRoad::road() {
    // The code the host shows goes through its QR text to the client.
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto shown = *controller->pairingPayload();
    const auto scanned = PairingPayload::fromQRString(shown.qrString());
    EXPECT_EQ(scanned, shown);
    client->pair(scanned);
    ASSERT_NO_FATAL_FAILURE(approveTheClient());
    ASSERT_TRUE(
        runUntil([&] { return client->transportDiagnostic().lastSuccessfulConnectionTime.has_value(); }));
    EXPECT_FALSE(client->hostDeclinedPairing());

    // A terminal: listed, started, and what it prints lands in the scrollback.
    const auto id = client->requestSession(SessionKind::terminal, std::nullopt, std::nullopt);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(runUntil([&] { return hasEvent(*id, AgentEventKind::started); }));
    ASSERT_EQ(client->sessions().size(), 1u);
    EXPECT_EQ(client->sessions()[0].title, "Terminal");
    client->sendTerminalSize(*id, 100, 30);
    client->sendInput(*id, "echo road-$((6*7)) && stty size\n");
    ASSERT_TRUE(runUntil([&] { return scrollback(*id).find("road-42\r\n30 100") != std::string::npos; }));
    const auto transcript = TerminalText::transcript(client->terminalOutput().at(*id).data());
    EXPECT_NE(transcript.find("road-42\n30 100\n"), std::string::npos);
    EXPECT_EQ(transcript.find('\r'), std::string::npos);
    // Only the output matches: the echoed command reads road-$((6*7)).
    EXPECT_EQ(TerminalText::matchSummary(transcript, "ROAD-42", 10).count, 1);

    // Files, git and figures.
    client->requestFileList("docs");
    client->requestFileRead("docs/a.txt");
    client->requestGitStatus(repository.string());
    client->requestSystemStats();
    ASSERT_TRUE(runUntil([&] {
        return client->fileList() && client->fileContents() && client->gitStatus() && client->systemStats();
    }));
    EXPECT_FALSE(client->pendingFileList() || client->pendingFileRead() || client->pendingGitStatus());
    ASSERT_EQ(client->fileList()->entries.size(), 1u);
    EXPECT_EQ(client->fileList()->entries[0].name, "a.txt");
    EXPECT_EQ(asText(client->fileContents()->data), "hello");
    EXPECT_EQ(client->gitStatus()->branch, "trunk");
    EXPECT_GT(client->systemStats()->uptimeSeconds, 0);
    client->requestFileRead("/etc/passwd");
    ASSERT_TRUE(runUntil([&] { return client->lastFailure().has_value(); }));
    EXPECT_EQ(client->lastFailure()->request, RequestFailure::Request::fileRead);
    EXPECT_FALSE(client->pendingFileRead());

    // Closing: gone at once here, then on the host, which reports the end.
    client->closeSession(*id);
    EXPECT_TRUE(client->sessions().empty());
    EXPECT_FALSE(client->terminalOutput().contains(*id));
    ASSERT_TRUE(
        runUntil([&] { return controller->sessions().empty() && hasEvent(*id, AgentEventKind::finished); }));
    EXPECT_TRUE(client->sessions().empty());

    // A relay change: the client is told the new code over its session and moves, approved at once.
    controller->setRelay(RelayConfiguration::disabled());
    ASSERT_TRUE(runUntil([&] {
        const auto& snapshot = client->transportDiagnostic();
        return updates.size() == 1 && snapshot.configuredRelayPosture == ConfiguredRelayPosture::directOnly &&
               snapshot.phase == TransportDiagnosticPhase::encryptedSessionReady && clientConnected();
    }));
    EXPECT_EQ(client->pairedHost(), controller->pairingPayload());
    EXPECT_EQ(updates[0], *controller->pairingPayload());
    EXPECT_TRUE(updates[0].identifiesSamePairing(shown));
    EXPECT_EQ(updates[0].configuredRelayPosture, ConfiguredRelayPosture::directOnly);
    EXPECT_TRUE(controller->pendingDevices().empty());
    ASSERT_NO_FATAL_FAILURE(endGrace());
    pump(100ms);
    EXPECT_TRUE(clientConnected());
    const auto moved = *controller->pairingPayload();

    // The host restarts on the same key: the client waits, dials again and is approved anew.
    keepHostAddress(moved.nodeAddress);
    controller->stop();
    controller.reset();
    ASSERT_TRUE(runUntil([&] { return clientWaitsToRedial(); }));
    controller = makeHost();
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_EQ(controller->pairingPayload()->nodeAddress, moved.nodeAddress);
    EXPECT_EQ(controller->pairingPayload()->sessionToken, moved.sessionToken);
    ASSERT_NO_FATAL_FAILURE(releaseRetry());
    ASSERT_NO_FATAL_FAILURE(approveTheClient());
    EXPECT_EQ(clientWaits(), (std::vector<std::chrono::nanoseconds>{1s}));

    // A reset: the client dials the same address with the old token and is refused.
    controller->resetPairing();
    ASSERT_TRUE(runUntil([&] { return clientWaitsToRedial(); }));
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_NE(controller->pairingPayload()->sessionToken, moved.sessionToken);
    ASSERT_NO_FATAL_FAILURE(releaseRetry());
    ASSERT_TRUE(runUntil([&] { return client->hostDeclinedPairing(); }));
    EXPECT_EQ(client->connectionState(), TransportState::failed(std::string(declined)));
    EXPECT_EQ(client->transportDiagnostic().failureCode, TransportFailureCode::hostDeclinedOrReset);
    EXPECT_TRUE(controller->pendingDevices().empty());
    EXPECT_EQ(clientWaits(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

// Live QUIC on 127.0.0.1. The host binds the port the test asks for (any, or the one it had,
// once the old endpoint has let go of it), as a host on its usual port would.
class LiveClientRoad : public ClientRoad {
protected:
    LiveClientRoad() {
        relayHandoffGrace = 300ms;
        hostBinder = [this](RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            const std::uint16_t port = wantedPort.load();
            for (int i = 0; port != 0 && i < 2000 && !portIsFree(port); ++i)
                co_await pause(5ms);
            co_return co_await bindLiveHost(0x81, relay, loopbackEndpointOptions("127.0.0.1", port));
        };
        clientBinder =
            IrohSession::liveBinder([] { return Bytes(32, 0x82); }, loopbackEndpointOptions("127.0.0.1"));
    }

    void configureClient(ClientController::Environment& environment) override {
        environment.sleep = [gate = gate](std::chrono::nanoseconds duration) {
            return waitAtGate(gate, duration);
        };
    }
    void releaseRetry() override {
        ASSERT_TRUE(runUntil([&] { return gate->waiting(); }));
        gate->releaseAll();
    }
    std::vector<std::chrono::nanoseconds> clientWaits() override { return gate->waits(); }
    void endGrace() override { pump(relayHandoffGrace + 200ms); }
    void keepHostAddress(const IrohNodeAddress& address) override { wantedPort = portOf(address); }

    std::shared_ptr<RetryGate> gate = std::make_shared<RetryGate>();
    std::atomic<std::uint16_t> wantedPort{0};
};

// Loopback endpoints, and every wait of client and host on virtual time.
class VirtualClientRoad : public ClientRoad {
protected:
    VirtualClientRoad() {
        hostBinder = switchboard->hostBinder();
        clientBinder =
            [board = switchboard](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            co_return std::make_shared<SwitchboardLine>(board);
        };
    }

    void configureEnvironment(HostController::Environment& environment) override {
        environment.sleep = hostClock.sleep();
    }
    void configureClient(ClientController::Environment& environment) override {
        environment.clock = clientClock.clock();
        environment.sleep = clientClock.sleep();
    }
    void releaseRetry() override {
        ASSERT_TRUE(runUntil([&] { return clientClock.pendingSleeps() == 1; }));
        clientClock.advance(1s);
    }
    std::vector<std::chrono::nanoseconds> clientWaits() override { return clientClock.requestedSleeps(); }
    // The client left the old session as soon as it moved, which ended the hand-off before its
    // 10-second grace: no wait of the host is left.
    void endGrace() override {
        ASSERT_TRUE(runUntil([&] { return hostClock.pendingSleeps() == 0; }));
        const auto asked = hostClock.requestedSleeps();
        ASSERT_FALSE(asked.empty());
        for (const auto wait : asked)
            EXPECT_EQ(wait, 10s);
    }
    void keepHostAddress(const IrohNodeAddress& address) override {
        switchboard->reuseID = address.endpointID;
    }

    std::shared_ptr<Switchboard> switchboard = std::make_shared<Switchboard>();
    VirtualClock hostClock;
    VirtualClock clientClock;
};

} // namespace

TEST_F(LiveClientRoad, OverQuicOnLoopback) {
    road();
}

TEST_F(VirtualClientRoad, OverLoopbackEndpointsOnVirtualTime) {
    road();
    // The client's diagnostics carry the virtual time of its waits.
    EXPECT_EQ(client->transportDiagnostic().updatedAt, clientClock.now());
    EXPECT_EQ(clientClock.now(), VirtualClock::defaultStart + 2s);
}
