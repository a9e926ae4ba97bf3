// The client role's dialling and reconnecting against a scripted endpoint, on virtual time.

#include "SessionTestSupport.hpp"

#include "QuorlinCore/Crypto/PairingError.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;
using Role = IrohSession::Role;

namespace {

class ClientSessionTest : public ::testing::Test {
protected:
    // Stopping first and then running the driver to its end lets every pending coroutine finish
    // before the fixture's members are destroyed. The check afterwards confirms that no delegate
    // call came in while the session held its lock.
    void TearDown() override {
        if (client)
            client->stop();
        io.runToEnd();
        EXPECT_FALSE(events->calledUnderLock());
    }

    // Each test dials through the scripted endpoint and waits on the virtual clock, so time passes
    // only when a test advances it. Attaching the recording delegate keeps every state and
    // snapshot the session publishes, for the checks that follow.
    void makeClient(std::optional<IrohNodeAddress> address, std::optional<SessionCipher> cipher,
                    ConfiguredRelayPosture posture = ConfiguredRelayPosture::n0Default) {
        client =
            IrohSession::create(Role::client, std::move(address), std::move(cipher), posture, std::nullopt,
                                clock.clock(), clock.sleep(), provide(endpoint), io.executor());
        events->attachTo(*client, events);
    }

    // Queues a dial result with no stream and the given error text, then settles the driver so the
    // client classifies the failure and either asks for a wait or fails.
    void failDial(const std::string& error) {
        endpoint->dials.post({nullptr, error});
        io.settle();
    }

    // A loopback stream as the next dial's result; returns the host's end.
    std::shared_ptr<LoopbackPipeStream> succeedDial() {
        // The client end becomes the dial's result, and the host end is handed back so a test can
        // read from it or close it.
        auto [clientEnd, hostEnd] = LoopbackPipeStream::pair();
        endpoint->dials.post({clientEnd, ""});
        io.settle();
        return hostEnd;
    }

    // Lets the wait the client asked for pass.
    void passWait() {
        // Only the most recent requested sleep is advanced past, so exactly the wait the client
        // just asked for ends. The assertion catches a client that never asked to wait.
        const auto asked = clock.requestedSleeps();
        ASSERT_FALSE(asked.empty());
        clock.advance(asked.back());
        io.settle();
    }

    IoDriver io;
    VirtualClock clock;
    Keys keys;
    std::shared_ptr<ScriptedEndpoint> endpoint = std::make_shared<ScriptedEndpoint>();
    std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
    std::shared_ptr<IrohSession> client;
    // The address has both a relay and one direct address, so its advertised capabilities come out
    // as {true, true} once it is dialled.
    const IrohNodeAddress hostAddress{"host-endpoint", "https://relay.example", {"192.0.2.1:4000"}};
};

// These are the snapshot fields the retry tests compare, checked in the order the snapshots were
// published.
struct Step {
    TransportDiagnosticPhase phase;
    std::int64_t retryCount;
    std::optional<std::int64_t> backoff;
    std::optional<TransportFailureCode> code;
    std::optional<std::string> detail;

    bool operator==(const Step&) const = default;
};

// Lets gtest print a mismatched Step, with "-" standing for each absent optional.
std::ostream& operator<<(std::ostream& out, const Step& step) {
    return out << rawValue(step.phase) << " retry " << step.retryCount << " backoff "
               << (step.backoff ? std::to_string(*step.backoff) : "-") << " "
               << (step.code ? std::string(rawValue(*step.code)) : "-") << " " << step.detail.value_or("-");
}

// Consecutive snapshots with the same phase and retry count collapse into the first of them. For
// example, dialing/0 followed by another dialing/0 gives a single step.
std::vector<Step> stepsOf(const std::vector<TransportDiagnosticSnapshot>& snapshots) {
    std::vector<Step> out;
    for (const auto& s : snapshots) {
        // The path report a new stream makes changes no field of interest here.
        if (!out.empty() && s.phase == out.back().phase && s.retryCount == out.back().retryCount)
            continue;
        out.push_back({s.phase, s.retryCount, s.retryBackoffSeconds, s.failureCode, s.sanitizedDetail});
    }
    return out;
}

// Failure details are built from these texts, and a detail that promises a retry ends with the
// second one appended.
const std::string unreachable = "Your computer is not reachable right now.";
const std::string willRetry = " Quorlane will retry automatically.";

} // namespace

// With no address the client fails during its bind phase, never dials, and still closes its
// endpoint.
TEST_F(ClientSessionTest, WithoutAHostAddressItFailsAtOnceAndNeverDials) {
    makeClient(std::nullopt, keys.deviceCipher);
    client->start();
    io.settle();
    EXPECT_EQ(client->state(), TransportState::failed("The pairing code does not contain a host address."));
    const auto snapshot = client->diagnosticSnapshot();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::failed);
    EXPECT_EQ(snapshot.failureCode, TransportFailureCode::invalidPairingOrConfiguration);
    EXPECT_EQ(endpoint->dialCount.load(), 0);
    EXPECT_TRUE(endpoint->closed.load());
    EXPECT_EQ(events->phases(),
              (std::vector{TransportDiagnosticPhase::endpointBind, TransportDiagnosticPhase::failed}));
}

// Six refused dials with five waits between them. After the Nth failure the count becomes N and
// the wait is 2^(N-1) seconds: the first failure gives count 1 and 1 s, the fifth gives count 5
// and 16 s. The sixth failure finds no further wait, so the client fails.
TEST_F(ClientSessionTest, RetryableFailuresAreDialledAgainWithGrowingWaitsUntilExhausted) {
    makeClient(hostAddress, keys.deviceCipher);
    client->start();
    io.settle();
    failDial("connection refused");
    for (int i = 0; i < 5; ++i) {
        passWait();
        failDial("connection refused");
    }
    EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s}));
    EXPECT_EQ(endpoint->dialCount.load(), 6);

    std::vector<Step> expected{
        {TransportDiagnosticPhase::endpointBind, 0, std::nullopt, std::nullopt, std::nullopt}};
    const auto hostUnavailable = TransportFailureCode::hostUnavailableOrTimeout;
    for (std::int64_t retry = 0; retry < 5; ++retry) {
        expected.push_back(
            {TransportDiagnosticPhase::dialing, retry, std::nullopt, std::nullopt, std::nullopt});
        // Retry 0 yields count 1 with a 1 s backoff, and retry 4 yields count 5 with a 16 s
        // backoff (1 << 4).
        expected.push_back({TransportDiagnosticPhase::reconnecting, retry + 1, std::int64_t{1} << retry,
                            hostUnavailable, unreachable + willRetry});
    }
    expected.push_back({TransportDiagnosticPhase::dialing, 5, std::nullopt, std::nullopt, std::nullopt});
    const auto exhausted = "Automatic reconnect attempts are exhausted. " + unreachable;
    // The final step keeps count 5 but has no backoff, and its detail says the attempts are
    // exhausted instead of promising a retry.
    expected.push_back({TransportDiagnosticPhase::failed, 5, std::nullopt, hostUnavailable, exhausted});
    EXPECT_EQ(stepsOf(events->snapshots()), expected);
    EXPECT_EQ(client->state(), TransportState::failed(exhausted));

    // A failed client keeps still: no more dials, however long one waits.
    clock.advance(1h);
    io.settle();
    EXPECT_EQ(endpoint->dialCount.load(), 6);
}

// A handshake error cannot be retried, so the client goes straight from dialing to failed without
// asking for any wait.
TEST_F(ClientSessionTest, ANonRetryableFailureEndsTheAttemptAtOnce) {
    makeClient(hostAddress, keys.deviceCipher);
    client->start();
    io.settle();
    failDial("TLS handshake failed: bad certificate");
    EXPECT_EQ(client->state(), TransportState::failed("The secure connection handshake failed."));
    EXPECT_EQ(client->diagnosticSnapshot().failureCode, TransportFailureCode::authenticationOrHandshake);
    EXPECT_TRUE(clock.requestedSleeps().empty());
    EXPECT_EQ(events->phases(),
              (std::vector{TransportDiagnosticPhase::endpointBind, TransportDiagnosticPhase::dialing,
                           TransportDiagnosticPhase::failed}));
}

// Under directOnly, after three failed dials and waits the client is dialing again with count 3.
// That dialing snapshot carries no failure code, while the reconnecting snapshot just before it
// does.
TEST_F(ClientSessionTest, ASuccessAfterFailuresResetsTheRetryCount) {
    makeClient(hostAddress, keys.deviceCipher, ConfiguredRelayPosture::directOnly);
    client->start();
    io.settle();
    for (int i = 0; i < 3; ++i) {
        failDial("no route");
        passWait();
    }
    EXPECT_EQ(client->diagnosticSnapshot().failureCode, std::nullopt);
    EXPECT_EQ(client->diagnosticSnapshot().retryCount, 3);
    EXPECT_EQ(client->diagnosticSnapshot().phase, TransportDiagnosticPhase::dialing);
    auto waitSnapshots = events->snapshots();
    EXPECT_EQ(waitSnapshots[waitSnapshots.size() - 2].failureCode,
              TransportFailureCode::directOnlyUnreachable);

    // A success sets the count back to 0 and clears both the failure code and the backoff.
    succeedDial();
    const auto connected = client->diagnosticSnapshot();
    EXPECT_EQ(connected.phase, TransportDiagnosticPhase::quicConnected);
    EXPECT_EQ(connected.retryCount, 0);
    EXPECT_FALSE(connected.failureCode);
    EXPECT_FALSE(connected.retryBackoffSeconds);
    EXPECT_EQ(client->state(), TransportState::connected());
    // The snapshot shows the dialled address's capabilities.
    EXPECT_EQ(connected.advertisedCapabilities, (TransportAdvertisedCapabilities{true, true}));
}

// Two failures and a success come first, then the host closes its end. The drop is counted afresh
// as retry 1 with a 1 s wait, not as retry 3.
TEST_F(ClientSessionTest, ADropIsDialledAgainAfterOneSecondWithTheCountStartedAgain) {
    makeClient(hostAddress, keys.deviceCipher);
    client->start();
    io.settle();
    failDial("timed out");
    passWait();
    failDial("timed out");
    passWait();
    auto hostEnd = succeedDial();
    // Clearing the recorder leaves only what the drop publishes to be checked.
    events->clear();
    hostEnd->close();
    io.settle();
    EXPECT_EQ(events->states(), (std::vector{TransportState::disconnected(), TransportState::connecting()}));
    EXPECT_EQ(stepsOf(events->snapshots()),
              (std::vector<Step>{{TransportDiagnosticPhase::reconnecting, 1, 1,
                                  TransportFailureCode::transportInterruption,
                                  "The active connection was interrupted." + willRetry}}));
    EXPECT_EQ(clock.requestedSleeps().back(), 1s);
    passWait();
    // Two failed dials, one successful dial and the redial after the drop make four.
    EXPECT_EQ(endpoint->dialCount.load(), 4);
}

// With no cipher only the pairing request may be sent. Writing it to the broken stream fails, and
// the session handles that as an interruption of the active connection.
TEST_F(ClientSessionTest, AFailedWriteCountsAsADrop) {
    makeClient(hostAddress, std::nullopt);
    client->start();
    io.settle();
    auto broken = std::make_shared<BrokenStream>();
    endpoint->dials.post({broken, ""});
    io.settle();
    ASSERT_EQ(client->state(), TransportState::connected());
    client->send(keys.pairingRequest());
    io.settle();
    EXPECT_EQ(client->diagnosticSnapshot().phase, TransportDiagnosticPhase::reconnecting);
    EXPECT_EQ(client->diagnosticSnapshot().failureCode, TransportFailureCode::transportInterruption);
}

// Without a cipher the pairing request still goes out, while a ping is refused with PairingError
// before anything is written.
TEST_F(ClientSessionTest, WithoutAKeyOnlyWhatMayGoPlainIsSent) {
    makeClient(hostAddress, std::nullopt);
    client->start();
    io.settle();
    auto hostEnd = succeedDial();
    client->send(keys.pairingRequest());
    EXPECT_THROW(client->send(QuorlinMessage::ping()), PairingError);
    std::vector<Bytes> got;
    // Reads a single chunk from the host end, which must hold exactly one frame that decodes
    // without a cipher and is marked as not authenticated.
    io.spawn([&, hostEnd]() -> asio::awaitable<void> {
        auto chunk = co_await hostEnd->receive();
        if (chunk)
            got.push_back(*chunk);
    });
    io.settle();
    ASSERT_EQ(got.size(), 1u);
    Bytes buffer = got[0];
    const auto frames = MessageFraming::deframe(buffer);
    ASSERT_EQ(frames.size(), 1u);
    const auto frame = MessageCodec::decodeFrame(frames[0], nullptr);
    EXPECT_EQ(frame.message, keys.pairingRequest());
    EXPECT_FALSE(frame.authenticated);
}

// Stopping while a retry wait is pending cancels that wait and ends the loop. Even an hour of
// virtual time afterwards brings no second dial.
TEST_F(ClientSessionTest, StopDuringAWaitEndsTheLoop) {
    makeClient(hostAddress, keys.deviceCipher);
    client->start();
    io.settle();
    failDial("unreachable");
    ASSERT_EQ(clock.pendingSleeps(), 1u);
    client->stop();
    io.settle();
    EXPECT_EQ(client->diagnosticSnapshot().phase, TransportDiagnosticPhase::cancelled);
    EXPECT_EQ(client->state(), TransportState::disconnected());
    EXPECT_EQ(clock.pendingSleeps(), 0u);
    clock.advance(1h);
    io.settle();
    EXPECT_EQ(endpoint->dialCount.load(), 1);
}

namespace {

// Completes a dial only when the gate opens, deaf to cancellation.
class GatedDialEndpoint final : public IrohEndpointing {
public:
    // localAddress returns an empty address, acceptNext returns null, and close does nothing. Only
    // connect matters here.
    asio::awaitable<IrohNodeAddress> localAddress() override { co_return IrohNodeAddress{}; }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress) override {
        // The dial finishes only when the test opens the gate, even after the session has been
        // stopped.
        co_await gate.wait();
        co_return stream;
    }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override { co_return nullptr; }
    void close() override {}

    Gate gate;
    std::shared_ptr<StalledStream> stream = std::make_shared<StalledStream>();
};

} // namespace

// The client is built by hand so that the gated endpoint serves its dials. It is stopped while the
// dial is blocked, and only afterwards is the gate opened. The stream that arrives late must be
// closed, with no state or snapshot published for it.
TEST_F(ClientSessionTest, AConnectionMadeAfterAStopIsClosedAndNothingIsPublished) {
    auto gated = std::make_shared<GatedDialEndpoint>();
    client =
        IrohSession::create(Role::client, hostAddress, keys.deviceCipher, ConfiguredRelayPosture::n0Default,
                            std::nullopt, clock.clock(), clock.sleep(), provide(gated), io.executor());
    events->attachTo(*client, events);
    client->start();
    io.settle();
    client->stop();
    io.settle();
    events->clear();
    gated->gate.open();
    io.runToEnd();
    EXPECT_TRUE(gated->stream->closed.load());
    EXPECT_TRUE(events->snapshots().empty());
    EXPECT_TRUE(events->states().empty());
}
