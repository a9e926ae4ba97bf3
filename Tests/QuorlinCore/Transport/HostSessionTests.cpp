// The host role: start, bind, accept, stop, and results that come after a stop.

#include "HostSessionFixture.hpp"

#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

// A fresh session is disconnected and has published nothing; starting it twice yields a single
// connecting state and two phases, as the second start is ignored.
TEST_F(HostSessionTest, ANewSessionIsDisconnectedAndAStartedOneIgnoresAnotherStart) {
    EXPECT_EQ(host->state(), TransportState::disconnected());
    const auto initial = host->diagnosticSnapshot();
    EXPECT_EQ(initial.phase, TransportDiagnosticPhase::endpointBind);
    EXPECT_EQ(initial.retryCount, 0);
    // The clock has not moved since SetUp built the host, so the attempt is stamped at creation
    // time.
    EXPECT_EQ(initial.attemptStartedAt, clock.now());
    EXPECT_EQ(host->kind(), TransportKind::iroh);
    EXPECT_TRUE(events->snapshots().empty());
    EXPECT_TRUE(events->states().empty());

    // Advancing 5 s before start shows the attempt stays dated from creation: each snapshot after
    // start has attemptStartedAt equal to now minus 5 s.
    clock.advance(5s);
    host->start();
    host->start();
    io.settle();
    EXPECT_EQ(events->states(), (std::vector{TransportState::connecting()}));
    EXPECT_EQ(events->phases(), (std::vector{TransportDiagnosticPhase::endpointBind,
                                             TransportDiagnosticPhase::pairingApproval}));
    for (const auto& snapshot : events->snapshots()) {
        EXPECT_EQ(snapshot.updatedAt, clock.now());
        EXPECT_EQ(snapshot.attemptStartedAt, clock.now() - 5s);
        // Starting keeps the attempt ID that the session was created with.
        EXPECT_EQ(snapshot.attemptID, initial.attemptID);
    }
    // An empty relay URL is no relay hint; two direct addresses are.
    EXPECT_EQ(host->diagnosticSnapshot().advertisedCapabilities,
              (TransportAdvertisedCapabilities{false, true}));
    // The scripted endpoint's address is published once, though start was called twice.
    EXPECT_EQ(events->addresses().size(), 1u);
}

// Each case gives a separate host a provider that throws while binding, and checks the text
// published for it; an error of no known kind gets the generic text.
TEST_F(HostSessionTest, BindFailuresAreReportedWithTheirFixedTexts) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(IrohIdentityError::storedKeyUnusable()),
         "The network key in your keyring under com.ruvo.quorlin.iroh is damaged, so Quorlane left it in "
         "place. Delete that item in your keyring (GNOME's Passwords and Keys, or KWallet) and press Retry; "
         "paired devices then need to scan the new QR."},
        {std::make_exception_ptr(IrohIdentityError::keychain(-25293)),
         "Quorlane couldn't use its network key in your keyring and changed nothing there. Start or unlock "
         "your desktop's keyring (GNOME's Passwords and Keys or KWallet, on a session bus), then press "
         "Retry."},
        {std::make_exception_ptr(std::runtime_error("address in use")),
         "Quorlane could not prepare its secure network endpoint."},
    };
    for (const auto& c : cases) {
        // Every session from makeHost reports to the same recording delegate, so each case clears
        // it first.
        events->clear();
        auto session = makeHost([error = c.error]() -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            std::rethrow_exception(error);
            // This co_return is never reached; it is what makes the lambda a coroutine returning
            // the awaitable type.
            co_return nullptr;
        });
        session->start();
        io.settle();
        EXPECT_EQ(session->state(), TransportState::failed(c.text));
        const auto snapshot = session->diagnosticSnapshot();
        EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::failed);
        EXPECT_EQ(snapshot.failureCode, TransportFailureCode::endpointBind);
        EXPECT_EQ(snapshot.sanitizedDetail, c.text);
        EXPECT_EQ(events->states(),
                  (std::vector{TransportState::connecting(), TransportState::failed(c.text)}));
        // TearDown stops only the fixture's own host, so each session made here is stopped by the
        // test.
        session->stop();
    }
}

// IDs follow accept order, 1, 2 and 3, and a closed stream's ID is not handed out again: the
// fourth accepted stream gets 4.
TEST_F(HostSessionTest, StreamsAreNumberedInOrderAndNeverReused) {
    start();
    auto& first = accept();
    auto& second = accept();
    auto& third = accept();
    for (auto* peer : {&first, &second, &third})
        peer->send(QuorlinMessage::ping(), nullptr);
    EXPECT_EQ(streamsOf(events->received()), (std::vector{StreamID{1}, StreamID{2}, StreamID{3}}));
    EXPECT_EQ(events->phases().back(), TransportDiagnosticPhase::quicConnected);

    events->clear();
    first.close(); // one of three ends: nothing is published
    EXPECT_TRUE(events->states().empty());
    auto& fourth = accept();
    fourth.send(QuorlinMessage::ping(), nullptr);
    EXPECT_EQ(streamsOf(events->received()), (std::vector{StreamID{4}}));
    // The fourth stream's traffic publishes connected again, since the clear dropped the earlier
    // states.
    EXPECT_EQ(events->states(), (std::vector{TransportState::connected()}));

    events->clear();
    second.close();
    third.close();
    EXPECT_TRUE(events->states().empty());
    fourth.close(); // the last one: disconnected
    EXPECT_EQ(events->states(), (std::vector{TransportState::disconnected()}));
}

// Stop ends each peer's reading and closes the endpoint, publishing cancelled once; traffic that
// comes later reaches no delegate.
TEST_F(HostSessionTest, StopClosesStreamsAndEndpointPublishesTheCancellationAndThenNothing) {
    start();
    auto& peer = accept();
    accept();
    events->clear();
    host->stop();
    io.settle();
    EXPECT_TRUE(peer.ended());
    EXPECT_TRUE(endpoint->closed.load());
    const auto snapshot = host->diagnosticSnapshot();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::cancelled);
    EXPECT_EQ(snapshot.failureCode, TransportFailureCode::cancellation);
    EXPECT_EQ(snapshot.sanitizedDetail, "The connection attempt was cancelled.");
    EXPECT_EQ(events->states(), (std::vector{TransportState::disconnected()}));

    events->clear();
    peer.send(QuorlinMessage::ping(), nullptr);
    peer.close();
    // runToEnd drains every pending task, so a late state or message would have been recorded by
    // this point.
    io.runToEnd();
    EXPECT_TRUE(events->states().empty());
    EXPECT_TRUE(events->received().empty());
}

// Unlike stop, failAndStop publishes only the failed phase, carrying the given code and text, and
// no cancellation.
TEST_F(HostSessionTest, FailAndStopPublishesTheFailureWithoutACancellation) {
    start();
    accept();
    events->clear();
    host->failAndStop(TransportFailureCode::invalidPairingOrConfiguration, "The host refused.");
    io.settle();
    EXPECT_EQ(events->phases(), (std::vector{TransportDiagnosticPhase::failed}));
    EXPECT_EQ(host->diagnosticSnapshot().failureCode, TransportFailureCode::invalidPairingOrConfiguration);
    EXPECT_EQ(host->diagnosticSnapshot().sanitizedDetail, "The host refused.");
    EXPECT_EQ(events->states(), (std::vector{TransportState::failed("The host refused.")}));
}

// Three failed accepts are queued at once, yet each retry waits first, each wait twice the
// previous one: 50, 100, then 200 ms.
TEST_F(HostSessionTest, AFailedAcceptIsRetriedAfterAGrowingWaitNotAtOnce) {
    start();
    for (int i = 0; i < 3; ++i)
        endpoint->accepts.post({nullptr, "handshake failed"});
    io.settle();
    // Only one sleep so far: the second failure is not taken until the 50 ms wait has passed on
    // the virtual clock.
    EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{50ms}));
    clock.advance(50ms);
    io.settle();
    clock.advance(100ms);
    io.settle();
    EXPECT_EQ(clock.requestedSleeps(), (std::vector<std::chrono::nanoseconds>{50ms, 100ms, 200ms}));
    clock.advance(200ms);
    io.settle();
    accept().send(QuorlinMessage::ping(), nullptr);
    EXPECT_EQ(events->received().size(), 1u); // accepting goes on after failures

    endpoint->accepts.post({nullptr, "reset"});
    io.settle();
    EXPECT_EQ(clock.requestedSleeps().back(), 50ms); // a success starts the waits again
    EXPECT_TRUE(events->calledUnderLock() == false);
}

// The provider holds the bind open until after stop; the endpoint it returns then must be closed
// by the session with nothing published.
TEST_F(HostSessionTest, AnEndpointBoundAfterAStopIsClosedAndNothingIsPublished) {
    Gate bound;
    auto late = std::make_shared<ScriptedEndpoint>();
    auto session = makeHost([&bound, late]() -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
        co_await bound.wait();
        co_return late;
    });
    session->start();
    io.settle();
    session->stop();
    io.settle();
    // Clearing after stop means only what happens once the bind completes is checked.
    events->clear();
    bound.open();
    io.runToEnd();
    EXPECT_TRUE(late->closed.load());
    EXPECT_TRUE(events->snapshots().empty());
    EXPECT_TRUE(events->addresses().empty());
    EXPECT_TRUE(events->states().empty());
}

namespace {

// Hands out one stream from accept only when its gate opens, deaf to cancellation.
class GatedAcceptEndpoint final : public IrohEndpointing {
public:
    // No direct addresses and no relay, which is all this endpoint needs to be bound.
    asio::awaitable<IrohNodeAddress> localAddress() override {
        co_return IrohNodeAddress{"gated", std::nullopt, {}};
    }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress) override { co_return nullptr; }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        // Once a stream has been handed out, each later call returns null at once.
        if (handedOut)
            co_return nullptr;
        co_await gate.wait();
        handedOut = true;
        co_return stream;
    }
    void close() override {}

    Gate gate;
    // The test reads this stream's closed flag to see that the stopped session closed it.
    std::shared_ptr<StalledStream> stream = std::make_shared<StalledStream>();
    bool handedOut = false;
};

} // namespace

// Stop comes while acceptNext still waits at the gate; opening the gate then hands a stream to a
// stopped session, which must close it and publish nothing.
TEST_F(HostSessionTest, AStreamAcceptedAfterAStopIsClosedAndNothingIsPublished) {
    auto gated = std::make_shared<GatedAcceptEndpoint>();
    auto session = makeHost(provide(gated));
    session->start();
    io.settle();
    session->stop();
    io.settle();
    events->clear();
    gated->gate.open();
    io.runToEnd();
    EXPECT_TRUE(gated->stream->closed.load());
    EXPECT_TRUE(events->snapshots().empty());
    EXPECT_TRUE(events->states().empty());
}
