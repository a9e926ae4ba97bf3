// A host-role and a client-role session against each other over the in-process loopback, on
// virtual time: the pairing road from the plain request to proven streams.

#include "SessionTestSupport.hpp"

#include "QuorlinCore/Transport/TransportError.hpp"

#include <unordered_set>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;
using Role = IrohSession::Role;

namespace {

class LoopbackPairTest : public ::testing::Test {
protected:
    // Both sessions share the virtual clock and the IoDriver, so nothing runs until the test
    // settles or runs the driver. The client's address matches the host endpoint's name and relay
    // URL.
    void SetUp() override {
        host = IrohSession::create(Role::host, std::nullopt, std::nullopt, ConfiguredRelayPosture::n0Default,
                                   std::nullopt, clock.clock(), clock.sleep(), provide(endpoints.host),
                                   io.executor());
        hostEvents->attachTo(*host, hostEvents);
        client = IrohSession::create(Role::client, hostAddress, keys.deviceCipher,
                                     ConfiguredRelayPosture::n0Default, std::nullopt, clock.clock(),
                                     clock.sleep(), provide(endpoints.client), io.executor());
        clientEvents->attachTo(*client, clientEvents);
    }

    // runToEnd drives every remaining task after the stops, so the lock checks cover all the
    // delegates received. Some tests have already stopped a session, so stop here is called a
    // second time.
    void TearDown() override {
        host->stop();
        client->stop();
        io.runToEnd();
        EXPECT_FALSE(hostEvents->calledUnderLock());
        EXPECT_FALSE(clientEvents->calledUnderLock());
    }

    // Starts both and lets the client connect.
    void connect() {
        // Settling after the host starts lets it bind before the client dials; settling after the
        // client lets dial and accept finish, so both report connected.
        host->start();
        io.settle();
        client->start();
        io.settle();
        ASSERT_EQ(host->state(), TransportState::connected());
        ASSERT_EQ(client->state(), TransportState::connected());
    }

    // The pairing road up to the approval: returns the stream the request came on.
    StreamID pairAndApprove() {
        connect();
        client->send(keys.pairingRequest());
        io.settle();
        const auto requests = hostEvents->received();
        EXPECT_EQ(requests.size(), 1u);
        // With no request, the EXPECT records the failure and an empty stream is returned instead
        // of reading past the end.
        if (requests.empty())
            return {};
        const auto stream = requests.back().origin.stream;
        // The host marks its approval phase and sets the key, which makes the approval generation
        // 1. It then sends both sealed answers on the request's stream and marks the session
        // ready; the settle delivers the answers.
        host->markPairingApproval();
        host->setApprovedPeer(keys.hostCipher);
        host->send(keys.approval(true), {stream}, true);
        host->send(keys.deviceApproval(true), {stream}, true);
        host->markEncryptedSessionReady();
        io.settle();
        return stream;
    }

    IoDriver io;
    VirtualClock clock;
    Keys keys;
    LoopbackIrohEndpoint::Pair endpoints =
        LoopbackIrohEndpoint::pair("host-endpoint", "client-endpoint", "https://relay.example");
    // Must equal the address the host reports, which the first test checks.
    IrohNodeAddress hostAddress{"host-endpoint", "https://relay.example", {}};
    std::shared_ptr<IrohSession> host;
    std::shared_ptr<IrohSession> client;
    std::shared_ptr<RecordingDelegate> hostEvents = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> clientEvents = std::make_shared<RecordingDelegate>();
};

// Drops origin and authenticated flag so message lists compare directly.
std::vector<QuorlinMessage> messagesOf(const std::vector<Received>& received) {
    std::vector<QuorlinMessage> out;
    for (const auto& r : received)
        out.push_back(r.message);
    return out;
}

} // namespace

TEST_F(LoopbackPairTest, ThePlainPairingRequestReachesTheHostWithItsStream) {
    connect();
    EXPECT_EQ(hostEvents->addresses(), (std::vector<IrohNodeAddress>{hostAddress}));
    // Every stream reports its path once as it is registered (unknown on the loopback), which is
    // a snapshot write of its own, in the phase of the moment.
    EXPECT_EQ(
        hostEvents->phases(),
        (std::vector{TransportDiagnosticPhase::endpointBind, TransportDiagnosticPhase::pairingApproval,
                     TransportDiagnosticPhase::pairingApproval, TransportDiagnosticPhase::quicConnected}));
    EXPECT_EQ(clientEvents->states(), (std::vector{TransportState::connecting(), TransportState::connecting(),
                                                   TransportState::connected()}));
    EXPECT_EQ(clientEvents->phases(),
              (std::vector{TransportDiagnosticPhase::endpointBind, TransportDiagnosticPhase::dialing,
                           TransportDiagnosticPhase::dialing, TransportDiagnosticPhase::quicConnected}));
    // The virtual clock has not been advanced, so every snapshot carries the same current time.
    for (const auto& snapshot : clientEvents->snapshots())
        EXPECT_EQ(snapshot.updatedAt, clock.now());

    client->markPairingApproval();
    // A pairing request needs no key; it arrives unauthenticated as frame 0 of stream 1 and proves
    // nothing.
    client->send(keys.pairingRequest());
    io.settle();
    const auto received = hostEvents->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, keys.pairingRequest());
    EXPECT_FALSE(received[0].authenticated);
    EXPECT_EQ(received[0].origin, (FrameOrigin{StreamID{1}, 0}));
    EXPECT_EQ(hostEvents->provenCount(), 0);
    // The client's own phase follows its markPairingApproval call.
    EXPECT_EQ(client->diagnosticSnapshot().phase, TransportDiagnosticPhase::pairingApproval);

    // Without a key the host has nothing to write ordinary traffic to.
    EXPECT_THROW(host->send(QuorlinMessage::ping()), TransportError);
}

TEST_F(LoopbackPairTest, TheSealedApprovalReachesTheClientAndItsFirstRequestProvesTheStream) {
    const auto stream = pairAndApprove();
    // The one setApprovedPeer inside pairAndApprove made the generation 1.
    EXPECT_EQ(host->currentApprovalGeneration(), 1);
    EXPECT_EQ(host->diagnosticSnapshot().phase, TransportDiagnosticPhase::encryptedSessionReady);
    EXPECT_EQ(host->diagnosticSnapshot().lastSuccessfulConnectionTime, clock.now());

    const auto answers = clientEvents->received();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(messagesOf(answers), (std::vector{keys.approval(true), keys.deviceApproval(true)}));
    // Both answers were sent sealed, so the client sees them as authenticated.
    EXPECT_TRUE(answers[0].authenticated && answers[1].authenticated);

    // Approved but not yet proven: ordinary traffic still has nowhere to go.
    try {
        // The host has a key and an approved stream, but a send with no stream named needs a
        // proven one, so it fails with notConnected.
        host->send(sessionList());
        ADD_FAILURE() << "send to an unproven stream";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.which(), TransportError::Case::notConnected);
    }

    client->send(QuorlinMessage::ping());
    io.settle();
    const auto received = hostEvents->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].message, QuorlinMessage::ping());
    EXPECT_TRUE(received[1].authenticated);
    // The ping is frame 1 on the request's stream and its first authenticated frame, which proves
    // the stream.
    EXPECT_EQ(received[1].origin, (FrameOrigin{stream, 1}));
    EXPECT_EQ(hostEvents->provenCount(), 1);

    // A second proving message on the same stream fires nothing more.
    client->send(QuorlinMessage::ping());
    io.settle();
    EXPECT_EQ(hostEvents->provenCount(), 1);

    // Now the host writes to the proven stream, in order.
    clientEvents->clear();
    // Sent without naming a stream, the ten frames go to the proven stream and arrive in send
    // order.
    std::vector<QuorlinMessage> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(
            QuorlinMessage::terminalFrame({Uuid::random(), toBytes("chunk " + std::to_string(i))}));
        host->send(sent.back());
    }
    io.settle();
    EXPECT_EQ(messagesOf(clientEvents->received()), sent);
    for (const auto& r : clientEvents->received())
        EXPECT_TRUE(r.authenticated);
    EXPECT_EQ(clientEvents->provenCount(), 0); // a client never proves anything
}

TEST_F(LoopbackPairTest, WritesQueuedUnderAnOldApprovalAreDroppedAndPlainRefusalsStillGo) {
    const auto stream = pairAndApprove();
    client->send(QuorlinMessage::ping());
    io.settle();
    clientEvents->clear();

    // The first goes to the stream at once, with nothing before it; the next two queue behind it
    // under generation 1, and the approval changes before their turn comes.
    host->send(QuorlinMessage::ping());
    host->send(sessionList());
    // Queued under generation 1, like the session list before it.
    host->send(keys.approval(true), {stream}, true);
    // Setting the key again makes the generation 2. The two writes still queued under 1 are
    // dropped when their turn comes, so only the ping already written and the approval queued
    // under 2 reach the client.
    host->setApprovedPeer(keys.hostCipher);
    EXPECT_EQ(host->currentApprovalGeneration(), 2);
    host->send(keys.deviceApproval(true), {stream}, true); // queued under generation 2
    io.settle();
    EXPECT_EQ(messagesOf(clientEvents->received()),
              (std::vector{QuorlinMessage::ping(), keys.deviceApproval(true)}));

    // The stream was sent an approval under generation 2; the cleared approval names it, and a
    // plain refusal queued before the clearing is still sent.
    clientEvents->clear();
    // A plain refusal to the request's stream and to StreamID 7, which never carried an approval.
    host->send(keys.deviceApproval(false), {stream, StreamID{7}}, false);
    // Clearing returns only streams sent an approval under the current generation, here the
    // request's stream and not 7, and makes the generation 3. The refusal queued before still goes
    // out unsealed.
    const auto refused = host->clearApprovedPeer();
    EXPECT_EQ(refused, (std::unordered_set<StreamID>{stream}));
    EXPECT_EQ(host->currentApprovalGeneration(), 3);
    io.settle();
    const auto received = clientEvents->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message, keys.deviceApproval(false));
    EXPECT_FALSE(received[0].authenticated);
    // With the key cleared, ordinary sends throw again.
    EXPECT_THROW(host->send(QuorlinMessage::ping()), TransportError);
}

TEST_F(LoopbackPairTest, APairingDeviceGetsPlainRefusals) {
    connect();
    client->send(keys.pairingRequest());
    io.settle();
    const auto stream = hostEvents->received().at(0).origin.stream;
    // No key was ever set, so only the plain (false) answers can go.
    host->send(keys.approval(false), {stream}, false);
    host->send(keys.deviceApproval(false), {stream}, false);
    // Sealed answers without a key go nowhere.
    EXPECT_THROW(host->send(keys.approval(true), {stream}, true), TransportError);
    io.settle();
    const auto received = clientEvents->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(messagesOf(received), (std::vector{keys.approval(false), keys.deviceApproval(false)}));
    EXPECT_FALSE(received[0].authenticated || received[1].authenticated);
}

TEST_F(LoopbackPairTest, TheClientDialsAgainAfterTheHostDropsTheConnection) {
    pairAndApprove();
    clientEvents->clear();
    // One settle after the stop is enough for the client to report disconnected, then connecting,
    // and to ask the clock for its first backoff sleep.
    host->stop(); // closes the host's end of the stream
    io.settle();
    EXPECT_EQ(clientEvents->states(),
              (std::vector{TransportState::disconnected(), TransportState::connecting()}));
    auto waiting = client->diagnosticSnapshot();
    EXPECT_EQ(waiting.phase, TransportDiagnosticPhase::reconnecting);
    EXPECT_EQ(waiting.failureCode, TransportFailureCode::transportInterruption);
    EXPECT_EQ(waiting.sanitizedDetail,
              "The active connection was interrupted. Quorlane will retry automatically.");
    EXPECT_EQ(waiting.retryCount, 1);
    EXPECT_EQ(waiting.retryBackoffSeconds, 1);
    EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s}));

    // 999 ms is short of the 1 s backoff, so the client is still reconnecting; the next 1 ms
    // reaches it and the dial runs.
    clock.advance(999ms);
    io.settle();
    EXPECT_EQ(client->diagnosticSnapshot().phase, TransportDiagnosticPhase::reconnecting);
    clock.advance(1ms);
    io.settle();
    // The loopback dial reaches the (stopped) host's endpoint again.
    EXPECT_EQ(client->state(), TransportState::connected());
    const auto snapshot = client->diagnosticSnapshot();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::quicConnected);
    // A successful dial resets the retry count and clears the failure code.
    EXPECT_EQ(snapshot.retryCount, 0);
    EXPECT_FALSE(snapshot.failureCode);
    EXPECT_EQ(snapshot.updatedAt, clock.now());
}

TEST_F(LoopbackPairTest, StoppingEndsEveryTaskWithStreamsPendingWritesAndADialInFlight) {
    pairAndApprove();
    // The ping proves the stream, so the five sends below are accepted and sit in the host's write
    // queue when the stop comes.
    client->send(QuorlinMessage::ping());
    io.settle();
    for (int i = 0; i < 5; ++i)
        host->send(sessionList()); // queued, not yet written

    // A second client whose dial never completes.
    auto silent = std::make_shared<ScriptedEndpoint>();
    auto dialer =
        IrohSession::create(Role::client, hostAddress, keys.deviceCipher, ConfiguredRelayPosture::n0Default,
                            std::nullopt, clock.clock(), clock.sleep(), provide(silent), io.executor());
    dialer->start();
    io.settle();
    // One dial has begun and stays pending on the silent endpoint when stop is called.
    EXPECT_EQ(silent->dialCount.load(), 1);

    host->stop();
    client->stop();
    dialer->stop();
    io.runToEnd(); // returns only once no task waits any more
    EXPECT_EQ(dialer->state(), TransportState::disconnected());
    // Stopping closes the endpoint even though its dial never finished.
    EXPECT_TRUE(silent->closed.load());
}

TEST(TransportSessionTypesTest, StateKindAndOriginValues) {
    // Failed states compare by their text too. The pairwise loop shows the four kinds all differ
    // from one another, failed("") included.
    EXPECT_EQ(TransportState::failed("a"), TransportState::failed("a"));
    EXPECT_NE(TransportState::failed("a"), TransportState::failed("b"));
    const std::vector<TransportState> plain{TransportState::disconnected(), TransportState::connecting(),
                                            TransportState::connected(), TransportState::failed("")};
    for (std::size_t i = 0; i < plain.size(); ++i) {
        for (std::size_t j = 0; j < plain.size(); ++j)
            EXPECT_EQ(plain[i] == plain[j], i == j) << i << "," << j;
    }

    EXPECT_EQ(fromRawValue<TransportKind>("iroh"), TransportKind::iroh);
    // Parsing is exact and case-sensitive: only "iroh" maps, and other casings, empty text or
    // other names give nullopt.
    for (const auto* other : {"", "Iroh", "IROH", "quic"})
        EXPECT_EQ(fromRawValue<TransportKind>(other), std::nullopt);

    // FrameOrigin hashes and compares by both fields: the duplicate {1, 3} collapses, while {1, 4}
    // stays.
    std::unordered_set<FrameOrigin> origins{{StreamID{1}, 3}, {StreamID{1}, 4}, {StreamID{1}, 3}};
    EXPECT_EQ(origins.size(), 2u);
    EXPECT_EQ(std::string(IrohSession::quorlinALPN.begin(), IrohSession::quorlinALPN.end()), "quorlin/1");
}

namespace {

// A delegate of the simpler kind: it does not care where a message came from.
class OriginBlindDelegate final : public TransportSessionDelegate {
public:
    // Overrides only the origin-less callbacks; the session must still deliver received messages
    // through them.
    void didChangeState(TransportSession&, const TransportState&) override {}
    void didReceive(TransportSession&, const QuorlinMessage& message, bool authenticated) override {
        received.emplace_back(message, authenticated);
    }
    std::vector<std::pair<QuorlinMessage, bool>> received;
};

} // namespace

TEST_F(LoopbackPairTest, ADelegateWithoutOriginsGetsEveryMessageAndAReleasedOneNothing) {
    auto blind = std::make_shared<OriginBlindDelegate>();
    // The delegate is handed over as a shared pointer, yet delegate() returns nullptr once the
    // test's pointer is reset, so the session does not keep it alive.
    host->setDelegate(blind);
    connect();
    client->send(keys.pairingRequest());
    io.settle();
    ASSERT_EQ(blind->received.size(), 1u);
    EXPECT_EQ(blind->received[0].first, keys.pairingRequest());
    EXPECT_FALSE(blind->received[0].second);

    blind.reset(); // the owner went away: the session calls nobody and carries on
    EXPECT_EQ(host->delegate(), nullptr);
    client->send(keys.pairingRequest());
    io.settle();
    // A message with no delegate to take it leaves the connection up.
    EXPECT_EQ(host->state(), TransportState::connected());
}

TEST(TransportSessionBinderTest, TheControllersFormBindsWithTheRelayAndTakesItsPosture) {
    IoDriver io;
    struct Case {
        RelayConfiguration relay;
        std::optional<ConfiguredRelayPosture> posture;
        ConfiguredRelayPosture expected;
    };
    // The first three cases derive the posture from the relay configuration; the last shows an
    // explicit posture wins over the directOnly that disabled would give.
    const std::vector<Case> cases{
        {RelayConfiguration::n0Default(), std::nullopt, ConfiguredRelayPosture::n0Default},
        {RelayConfiguration::selfHosted("https://relay.example", "token"), std::nullopt,
         ConfiguredRelayPosture::pinnedSelfHosted},
        {RelayConfiguration::disabled(), std::nullopt, ConfiguredRelayPosture::directOnly},
        {RelayConfiguration::disabled(), ConfiguredRelayPosture::n0Default,
         ConfiguredRelayPosture::n0Default},
    };
    for (const auto& c : cases) {
        std::vector<RelayConfiguration> boundWith;
        auto endpoint = std::make_shared<ScriptedEndpoint>();
        // The binder records the relay it was called with and returns the scripted endpoint.
        // boundWith is captured by reference, so each session is stopped and run to end within its
        // own iteration.
        IrohSession::EndpointBinder bind =
            [&boundWith,
             endpoint](RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            boundWith.push_back(relay);
            co_return endpoint;
        };
        auto session = IrohSession::create(Role::host, c.relay, bind, std::nullopt, std::nullopt, c.posture,
                                           std::nullopt, io.executor());
        // The posture is already in the snapshot before start.
        EXPECT_EQ(session->diagnosticSnapshot().configuredRelayPosture, c.expected);
        session->start();
        io.settle();
        // Starting binds exactly once, with the configured relay, and the host then waits in
        // pairingApproval.
        EXPECT_EQ(boundWith, (std::vector<RelayConfiguration>{c.relay}));
        EXPECT_EQ(session->diagnosticSnapshot().phase, TransportDiagnosticPhase::pairingApproval);
        session->stop();
        io.runToEnd();
    }
}
