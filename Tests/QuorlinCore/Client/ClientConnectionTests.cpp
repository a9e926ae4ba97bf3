// The client controller's construction, endpoint key, pairing and connection, against a host
// the test plays frame by frame.

#include "ClientFixture.hpp"

#include "QuorlinCore/Crypto/IrohIdentity.hpp"
#include "QuorlinCore/Crypto/KeychainBackingError.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// The text the controller shows, in its state and in its diagnostic, after the host turns the
// pairing down.
constexpr std::string_view declined =
    "Your computer declined this device or reset pairing. Re-scan its pairing QR.";

// A keychain that counts every use and can refuse reads and writes.
class CountingKeychain final : public KeychainBacking {
public:
    // Every call adds to uses, including one that throws; reads go to inner unless refuseReads
    // makes them throw.
    std::optional<Bytes> lookup(std::string_view service, std::string_view account) const override {
        ++uses;
        if (refuseReads)
            throw KeychainBackingError(-25308);
        return inner.lookup(service, account);
    }
    void write(ByteView bytes, std::string_view service, std::string_view account) override {
        ++uses;
        if (refuseWrites)
            throw KeychainBackingError(-25308);
        inner.write(bytes, service, account);
    }
    // remove is counted but never refused.
    void remove(std::string_view service, std::string_view account) override {
        ++uses;
        inner.remove(service, account);
    }

    // mutable so that the const lookup can still count.
    mutable int uses = 0;
    bool refuseReads = false;
    bool refuseWrites = false;
    // Holds the items, so a test can seed or inspect them without counting or refusals.
    InMemoryKeychain inner;
};
} // namespace

TEST_F(ClientFixture, AFreshControllerIsIdleWithANewIdentityAndStartsNothing) {
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    const auto& snapshot = controller->transportDiagnostic();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::endpointBind);
    EXPECT_EQ(snapshot.configuredRelayPosture, ConfiguredRelayPosture::n0Default);
    EXPECT_EQ(snapshot.advertisedCapabilities, TransportAdvertisedCapabilities::none());
    EXPECT_EQ(snapshot.selectedPath, SelectedTransportPath::unknown);
    EXPECT_EQ(snapshot.retryCount, 0);
    // No failure code, detail or last success time exists before any attempt.
    EXPECT_FALSE(snapshot.failureCode || snapshot.sanitizedDetail || snapshot.lastSuccessfulConnectionTime);
    // The attempt start is read from the test's virtual clock when the controller is built.
    EXPECT_EQ(snapshot.attemptStartedAt, clock.now());
    EXPECT_TRUE(controller->sessions().empty() && controller->remoteHosts().empty());
    EXPECT_TRUE(controller->terminalOutput().empty() && controller->serviceContent().empty());
    EXPECT_FALSE(controller->systemStats() || controller->fileList() || controller->fileContents() ||
                 controller->gitStatus() || controller->lastFailure() || controller->hostHomeDirectory());
    EXPECT_FALSE(controller->isDemo() || controller->pendingFileList() || controller->pendingFileRead() ||
                 controller->pendingGitStatus() || controller->hostDeclinedPairing());
    EXPECT_EQ(controller->identity().name(), "Phone");
    // A second controller from the same binder gets an identity with a different id.
    EXPECT_NE(makeController(binder())->identity().id(), controller->identity().id());

    // Outside the demo every agent is offered, by its name.
    const auto choices = controller->agentLaunchChoices();
    // Four choices. Only the first and last are checked, each pairing an AgentKind with its
    // display name.
    ASSERT_EQ(choices.size(), 4u);
    EXPECT_EQ(choices[0], (AgentLaunchChoice{AgentKind::claude, "Claude Code"}));
    EXPECT_EQ(choices[3], (AgentLaunchChoice{AgentKind::cursor, "Cursor"}));

    // Even after 50 ms of running, nothing has been dialled and no relay asked for: construction
    // alone starts no connection.
    pump(50ms);
    EXPECT_TRUE(endpoint->dialled().empty());
    EXPECT_TRUE(relaysAsked().empty());
}

TEST(ClientEndpointKey, IsKeptInTheKeychainAndADamagedOrUnwritableItemIsLeftAlone) {
    const auto service = IrohIdentity::service;
    // Missing: a new key is stored, and every later controller gets the same one.
    CountingKeychain keychain;
    // With nothing stored, endpointKey makes a 32-byte key, writes it under the service's client
    // account and returns it.
    const auto first = ClientController::endpointKey(keychain);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(keychain.inner.read(service, "client"), first);
    // A later call reads the stored key back instead of making a new one.
    EXPECT_EQ(ClientController::endpointKey(keychain), first);

    // Damaged items stay as they are; each time an unstored key stands in.
    for (const std::size_t length : {31u, 33u}) {
        InMemoryKeychain damaged;
        const Bytes item(length, 0x5a);
        damaged.write(item, service, "client");
        const auto key = ClientController::endpointKey(damaged);
        EXPECT_EQ(key.size(), 32u);
        EXPECT_NE(ClientController::endpointKey(damaged), key);
        // The damaged item is neither removed nor overwritten.
        EXPECT_EQ(damaged.read(service, "client"), item);
    }

    // A keychain that takes nothing: an unstored key, different each time.
    CountingKeychain refusing;
    refusing.refuseWrites = true;
    const auto unstored = ClientController::endpointKey(refusing);
    EXPECT_EQ(unstored.size(), 32u);
    // With writes refused, each call returns a new key, and inner stays empty.
    EXPECT_NE(ClientController::endpointKey(refusing), unstored);
    EXPECT_FALSE(refusing.inner.read(service, "client"));

    // A keychain that cannot be read (locked, no keyring): the stored key is neither used nor
    // replaced, and nothing is written at all.
    CountingKeychain unreadable;
    const Bytes kept(32, 0x11);
    unreadable.inner.write(kept, service, "client");
    unreadable.refuseReads = true;
    // The read throws, yet endpointKey still returns a 32-byte key, different from the stored one.
    const auto standIn = ClientController::endpointKey(unreadable);
    EXPECT_EQ(standIn.size(), 32u);
    EXPECT_NE(standIn, kept);
    // A single use: the refused read. No write is attempted after it.
    EXPECT_EQ(unreadable.uses, 1);
    EXPECT_EQ(unreadable.inner.read(service, "client"), kept);
    unreadable.refuseReads = false;
    // Once reads work again, the kept key comes back unchanged.
    EXPECT_EQ(ClientController::endpointKey(unreadable), kept);
}

TEST_F(ClientFixture, AGivenBinderBindsEveryEndpointAndTheKeychainIsNeverRead) {
    auto counting = std::make_shared<CountingKeychain>();
    ClientController::Environment environment;
    environment.main = main;
    environment.tasks = runtime.executor();
    environment.sleep = clock.sleep();
    environment.keychain = counting;
    // The controller is built with its own binder, so the counting keychain in the environment
    // should see no use at all.
    controller = ClientController::create("Phone", std::nullopt, binder(), environment);
    controller->pair(payload());
    ASSERT_TRUE(runUntil([&] { return endpoint->connections().size() == 1; }));
    // Checked only after a connection exists, so the whole pair-and-dial path has run without
    // touching the keychain.
    EXPECT_EQ(counting->uses, 0);
}

// The relay a client dials through comes from the payload's address alone.
TEST_F(ClientFixture, TheRelayIsTheOneThePayloadNamesOrNone) {
    // url, token and posture go into the payload; expected is the relay configuration asked for,
    // and shown is the posture the diagnostic should report.
    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> token;
        std::optional<ConfiguredRelayPosture> posture;
        RelayConfiguration expected;
        ConfiguredRelayPosture shown;
    };
    // An empty URL disables the relay yet keeps the given posture. No URL and no posture disables
    // it and shows directOnly. A URL gives a self-hosted relay carrying the token, and shows
    // n0Default when no posture is given.
    const std::vector<Case> cases{
        {"", std::nullopt, ConfiguredRelayPosture::n0Default, RelayConfiguration::disabled(),
         ConfiguredRelayPosture::n0Default},
        {std::nullopt, std::nullopt, std::nullopt, RelayConfiguration::disabled(),
         ConfiguredRelayPosture::directOnly},
        {"https://relay.example", std::nullopt, ConfiguredRelayPosture::pinnedSelfHosted,
         RelayConfiguration::selfHosted("https://relay.example", std::nullopt),
         ConfiguredRelayPosture::pinnedSelfHosted},
        {"https://relay.example", "secret", std::nullopt,
         RelayConfiguration::selfHosted("https://relay.example", "secret"),
         ConfiguredRelayPosture::n0Default},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        controller->pair(payload(c.url, c.token, c.posture));
        // Each pair asks for exactly one more relay, so case i is entry i + 1.
        ASSERT_TRUE(runUntil([&] { return relaysAsked().size() == i + 1; }));
        EXPECT_EQ(relaysAsked().back(), c.expected);
        EXPECT_TRUE(
            runUntil([&] { return controller->transportDiagnostic().configuredRelayPosture == c.shown; }));
    }
}

TEST_F(ClientFixture, ThePairingRequestGoesOncePerConnectionAndOnlyASealedApprovalConnects) {
    std::vector<TransportState> shown{TransportState::disconnected()};
    // Records each change of connectionState, skipping repeats, so the list compared at the end
    // holds every transition once.
    controller->setOnChange([&] {
        if (shown.empty() || shown.back() != controller->connectionState())
            shown.push_back(controller->connectionState());
    });
    controller->pair(payload(std::nullopt, std::nullopt, std::nullopt));
    auto first = connection(0);
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(first) == 1; }));
    const auto request = sent(first).at(0);
    // The request goes out before any sealed exchange with the host, so it is not authenticated.
    EXPECT_FALSE(request.authenticated);
    // It carries the client's id, name and public key, and the token from the payload.
    EXPECT_EQ(*request.message.get<PairingRequest>(),
              (PairingRequest{controller->identity().id(), "Phone", controller->identity().publicKeyData(),
                              "token-1"}));
    ASSERT_TRUE(runUntil([&] {
        return controller->transportDiagnostic().phase == TransportDiagnosticPhase::pairingApproval;
    }));
    EXPECT_EQ(controller->connectionState(), TransportState::connecting());

    // A plain approval is no approval.
    first->write(approval(true), nullptr);
    pump(100ms);
    // With the approval unsealed, the state stays connecting and no Ping goes out.
    EXPECT_EQ(controller->connectionState(), TransportState::connecting());
    EXPECT_EQ(countSent<QuorlinMessage::Ping>(first), 0u);

    const auto cipher = hostCipher();
    // Sealed with hostCipher, the same approval connects, and the Ping that follows is
    // authenticated.
    first->write(approval(true), &cipher);
    ASSERT_TRUE(runUntil([&] { return countSent<QuorlinMessage::Ping>(first) == 1; }));
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
    EXPECT_TRUE(sent(first).back().authenticated);
    ASSERT_TRUE(runUntil([&] {
        return controller->transportDiagnostic().phase == TransportDiagnosticPhase::encryptedSessionReady;
    }));
    EXPECT_TRUE(controller->transportDiagnostic().lastSuccessfulConnectionTime.has_value());
    EXPECT_EQ(countSent<PairingRequest>(first), 1u);

    // The host goes away: the client waits a second and dials again, asks again, and shows
    // connecting until it is approved again.
    first->drop();
    // After the drop, the controller shows connecting with a 1-second backoff and one sleep
    // pending on the virtual clock.
    ASSERT_TRUE(runUntil([&] {
        return controller->transportDiagnostic().retryBackoffSeconds == 1 &&
               controller->connectionState() == TransportState::connecting() && clock.pendingSleeps() == 1;
    }));
    // Advancing exactly that second lets the retry dial a second connection.
    clock.advance(1s);
    auto second = connection(1);
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(second) == 1; }));
    // Dialling again does not connect by itself; the state waits for a fresh sealed approval.
    pump(50ms);
    EXPECT_EQ(controller->connectionState(), TransportState::connecting());
    second->write(approval(true), &cipher);
    ASSERT_TRUE(runUntil([&] { return controller->connectionState() == TransportState::connected(); }));
    // disconnected sits between the two connected states because the drop shows before the retry.
    EXPECT_EQ(shown,
              (std::vector<TransportState>{TransportState::disconnected(), TransportState::connecting(),
                                           TransportState::connected(), TransportState::disconnected(),
                                           TransportState::connecting(), TransportState::connected()}));
    // Only one backoff sleep was ever asked for; the first connection needed none.
    EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s}));
}

TEST_F(ClientFixture, ARefusalEvenPlainFailsTheConnectionForGoodUntilTheAppRetries) {
    controller->pair(payload());
    auto first = connection(0);
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(first) == 1; }));
    // Sent unsealed, yet the refusal still counts, unlike an approval.
    first->write(approval(false), nullptr);
    ASSERT_TRUE(runUntil([&] { return controller->hostDeclinedPairing(); }));
    EXPECT_EQ(controller->connectionState(), TransportState::failed(std::string(declined)));
    const auto& snapshot = controller->transportDiagnostic();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::failed);
    EXPECT_EQ(snapshot.failureCode, TransportFailureCode::hostDeclinedOrReset);
    EXPECT_EQ(snapshot.sanitizedDetail, std::string(declined));
    // No backoff is set, as no retry is scheduled.
    EXPECT_FALSE(snapshot.retryBackoffSeconds.has_value());

    // Nothing dials again by itself.
    pump(50ms);
    // Even a minute of virtual time brings no second dial.
    clock.advance(60s);
    pump(50ms);
    EXPECT_EQ(endpoint->connections().size(), 1u);
    EXPECT_EQ(controller->connectionState(), TransportState::failed(std::string(declined)));

    // retryConnection clears the declined flag at once and dials again.
    controller->retryConnection();
    EXPECT_FALSE(controller->hostDeclinedPairing());
    auto second = connection(1);
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(second) == 1; }));
    EXPECT_EQ(controller->connectionState(), TransportState::connecting());
}

TEST_F(ClientFixture, OnlyAnUpdateOfTheSamePairingWithNewDetailsIsFollowed) {
    auto end = pairAndApprove();
    // A different session token marks a different pairing, so its new endpoint is not followed.
    auto sameButToken = payload();
    sameButToken.sessionToken = "token-2";
    sameButToken.nodeAddress.endpointID = "elsewhere";
    auto moved = payload();
    moved.nodeAddress = IrohNodeAddress{"host-endpoint-2", std::string("https://relay.example"), {}};
    moved.configuredRelayPosture = ConfiguredRelayPosture::pinnedSelfHosted;

    // An unchanged payload() brings no new details, so it is ignored as well.
    deliver(end, {QuorlinMessage::pairingUpdate(sameButToken), QuorlinMessage::pairingUpdate(payload())});
    deliver(end, {QuorlinMessage::pairingUpdate(moved)}, false); // plain: not from the host
    // None of the three updates led to a dial or was reported, and the paired host is unchanged.
    EXPECT_EQ(endpoint->connections().size(), 1u);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(controller->pairedHost(), payload());

    const auto cipher = hostCipher();
    // Sealed by the host, moved is followed: reported through updates, stored as the paired host,
    // and dialled at its new address with its own relay.
    end->write(QuorlinMessage::pairingUpdate(moved), &cipher);
    auto next = connection(1);
    EXPECT_EQ(updates, std::vector<PairingPayload>{moved});
    EXPECT_EQ(controller->pairedHost(), moved);
    EXPECT_EQ(endpoint->dialled().back(), moved.nodeAddress);
    EXPECT_EQ(relaysAsked().back(), RelayConfiguration::selfHosted("https://relay.example", std::nullopt));
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(next) == 1; }));
    // The old session's stop does not show: the new one is what the state follows.
    EXPECT_EQ(controller->connectionState(), TransportState::connecting());
    EXPECT_EQ(controller->transportDiagnostic().configuredRelayPosture,
              ConfiguredRelayPosture::pinnedSelfHosted);
    // The time of the earlier successful connection survives the move.
    EXPECT_TRUE(controller->transportDiagnostic().lastSuccessfulConnectionTime.has_value());
}

TEST_F(ClientFixture, CancellingKeepsThePairingForARetryAndDisconnectingForgetsIt) {
    auto end = pairAndApprove();
    // A session list arrives, so the later disconnect has a session to clear.
    deliver(end, {QuorlinMessage::sessionList(
                     {{{Uuid::random(), "Terminal", SessionKind::terminal, "/", true}}})});
    // Cancelling shows disconnected at once and, unlike a drop, schedules no retry, even after 60
    // virtual seconds.
    controller->cancelConnectionAttempt();
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    pump(50ms);
    clock.advance(60s);
    pump(50ms);
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    EXPECT_EQ(endpoint->connections().size(), 1u);

    // The kept pairing lets the retry dial the same address again.
    controller->retryConnection();
    auto again = connection(1);
    EXPECT_EQ(endpoint->dialled().back(), payload().nodeAddress);
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(again) == 1; }));

    // disconnect clears the sessions and forgets the pairing.
    controller->disconnect();
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    EXPECT_TRUE(controller->sessions().empty());
    EXPECT_FALSE(controller->pairedHost().has_value());
    // Without a pairing, retryConnection throws PairingError with invalidQR and records the
    // failure in the diagnostic.
    try {
        controller->retryConnection();
        ADD_FAILURE() << "a retry without a pairing went ahead";
    } catch (const PairingError& error) {
        EXPECT_EQ(error.which(), PairingError::Case::invalidQR);
    }
    const auto& snapshot = controller->transportDiagnostic();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::failed);
    EXPECT_EQ(snapshot.failureCode, TransportFailureCode::invalidPairingOrConfiguration);
    EXPECT_EQ(snapshot.sanitizedDetail, "The saved pairing or connection configuration is invalid.");
    // With no pairing left, the posture falls back to n0Default, while the last success time is
    // kept.
    EXPECT_EQ(snapshot.configuredRelayPosture, ConfiguredRelayPosture::n0Default);
    EXPECT_TRUE(snapshot.lastSuccessfulConnectionTime.has_value());
    pump(50ms);
    // Still two connections, because the failed retry dialled nothing.
    EXPECT_EQ(endpoint->connections().size(), 2u);
}

TEST_F(ClientFixture, AnUnusableHostKeyFailsThePairingWithoutDialling) {
    auto broken = payload(std::nullopt, std::nullopt, ConfiguredRelayPosture::pinnedSelfHosted);
    // A 5-byte public key cannot be used.
    broken.publicKey = Bytes(5, 1);
    // pair throws, yet still stores the payload and reports its posture along with the failure
    // code.
    EXPECT_ANY_THROW(controller->pair(broken));
    EXPECT_EQ(controller->pairedHost(), broken);
    EXPECT_EQ(controller->transportDiagnostic().failureCode,
              TransportFailureCode::invalidPairingOrConfiguration);
    EXPECT_EQ(controller->transportDiagnostic().configuredRelayPosture,
              ConfiguredRelayPosture::pinnedSelfHosted);
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());
    pump(50ms);
    // No relay was asked for, so the failure came before any dial.
    EXPECT_TRUE(relaysAsked().empty());
}

// A session that was replaced may still have reports on their way to the main executor; none of
// them may touch the state the new session drives.
TEST_F(ClientFixture, ReportsOfAReplacedSessionAreDropped) {
    auto old = pairAndApprove();
    // A refusal from the old connection, unsealed, which still counts as a refusal.
    old->write(approval(false), nullptr);
    // The refusal's report waits on the main executor, not yet handled.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits in real time, up to five seconds, for the refusal's report to reach the main
    // executor's queue.
    while (main->pendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(main->pendingCount(), 1u);
    auto moved = payload();
    moved.nodeAddress.endpointID = "host-endpoint-2";
    // Pairing anew with another endpoint replaces the session while that report is still queued.
    controller->pair(moved);
    auto next = connection(1);
    ASSERT_TRUE(runUntil([&] { return countSent<PairingRequest>(next) == 1; }));
    pump(50ms);
    // The old refusal changed nothing the new session shows: not declined, still connecting and
    // waiting for approval.
    EXPECT_FALSE(controller->hostDeclinedPairing());
    EXPECT_EQ(controller->connectionState(), TransportState::connecting());
    EXPECT_EQ(controller->transportDiagnostic().phase, TransportDiagnosticPhase::pairingApproval);
    const auto cipher = hostCipher();
    next->write(approval(true), &cipher);
    // A sealed approval then connects the new session as usual.
    EXPECT_TRUE(runUntil([&] { return controller->connectionState() == TransportState::connected(); }));
}
