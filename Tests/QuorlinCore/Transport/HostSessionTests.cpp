// The host role against scripted endpoints and hand-driven loopback peers, on virtual time.

#include "SessionTestSupport.hpp"

#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;
using Role = IrohSession::Role;

namespace {

// The device end of one accepted loopback stream: writes raw bytes or framed messages, and
// collects what the host writes, decoded with the device's key. What the reading task touches
// is shared with it, so that it may finish after the Peer is gone.
class Peer {
public:
    Peer(IoDriver& io, std::shared_ptr<LoopbackPipeStream> end, const SessionCipher* cipher)
        : io_(io), end_(std::move(end)), seen_(std::make_shared<Seen>()) {
        reader_ = io_.spawn([end = end_, seen = seen_, cipher]() -> asio::awaitable<void> {
            Bytes buffer;
            for (;;) {
                auto chunk = co_await end->receive();
                if (!chunk) {
                    seen->ended = true;
                    co_return;
                }
                buffer.insert(buffer.end(), chunk->begin(), chunk->end());
                for (const auto& payload : MessageFraming::deframe(buffer)) {
                    seen->frames.push_back(payload);
                    seen->received.push_back(MessageCodec::decodeFrame(payload, cipher));
                }
            }
        });
    }
    ~Peer() { reader_.cancel(); }

    void sendRaw(Bytes bytes) {
        auto shared = std::make_shared<const Bytes>(std::move(bytes));
        io_.spawn([end = end_, shared]() { return end->send(shared); });
        io_.settle();
    }
    void send(const QuorlinMessage& message, const SessionCipher* cipher) {
        sendRaw(*frameOf(message, cipher));
    }
    void close() {
        end_->close();
        io_.settle();
    }

    const std::vector<MessageCodec::Frame>& received() const { return seen_->received; }
    const std::vector<Bytes>& frames() const { return seen_->frames; }
    bool ended() const { return seen_->ended; }

private:
    struct Seen {
        std::vector<MessageCodec::Frame> received;
        std::vector<Bytes> frames;
        bool ended = false;
    };

    IoDriver& io_;
    std::shared_ptr<LoopbackPipeStream> end_;
    std::shared_ptr<Seen> seen_;
    TaskHandle reader_;
};

class HostSessionTest : public ::testing::Test {
protected:
    void SetUp() override { host = makeHost(provide(endpoint)); }

    void TearDown() override {
        peers.clear();
        host->stop();
        io.runToEnd();
        EXPECT_FALSE(events->calledUnderLock());
    }

    std::shared_ptr<IrohSession> makeHost(IrohSession::EndpointProvider provider) {
        auto session = IrohSession::create(Role::host, std::nullopt, std::nullopt,
                                           ConfiguredRelayPosture::n0Default, std::nullopt, clock.clock(),
                                           clock.sleep(), std::move(provider), io.executor());
        events->attachTo(*session, events);
        return session;
    }

    void start() {
        host->start();
        io.settle();
    }

    // Lets the host accept one more loopback stream and returns the device's end of it.
    Peer& accept(const SessionCipher* deviceCipher = nullptr) {
        auto [hostEnd, deviceEnd] = LoopbackPipeStream::pair();
        endpoint->accepts.post({hostEnd, ""});
        io.settle();
        peers.push_back(
            std::make_unique<Peer>(io, deviceEnd, deviceCipher ? deviceCipher : &keys.deviceCipher));
        io.settle();
        return *peers.back();
    }

    // Approves the device and has `peer` prove its stream with a sealed ping.
    void prove(Peer& peer) {
        peer.send(QuorlinMessage::ping(), &keys.deviceCipher);
        io.settle();
    }

    IoDriver io;
    VirtualClock clock;
    Keys keys;
    std::shared_ptr<ScriptedEndpoint> endpoint = std::make_shared<ScriptedEndpoint>(
        IrohNodeAddress{"host-endpoint", "", {"127.0.0.1:4000", "[::1]:4000"}});
    std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
    std::shared_ptr<IrohSession> host;
    std::vector<std::unique_ptr<Peer>> peers;
};

std::vector<StreamID> streamsOf(const std::vector<Received>& received) {
    std::vector<StreamID> out;
    for (const auto& r : received)
        out.push_back(r.origin.stream);
    return out;
}

} // namespace

TEST_F(HostSessionTest, ANewSessionIsDisconnectedAndAStartedOneIgnoresAnotherStart) {
    EXPECT_EQ(host->state(), TransportState::disconnected());
    const auto initial = host->diagnosticSnapshot();
    EXPECT_EQ(initial.phase, TransportDiagnosticPhase::endpointBind);
    EXPECT_EQ(initial.retryCount, 0);
    EXPECT_EQ(initial.attemptStartedAt, clock.now());
    EXPECT_EQ(host->kind(), TransportKind::iroh);
    EXPECT_TRUE(events->snapshots().empty());
    EXPECT_TRUE(events->states().empty());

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
        EXPECT_EQ(snapshot.attemptID, initial.attemptID);
    }
    // An empty relay URL is no relay hint; two direct addresses are.
    EXPECT_EQ(host->diagnosticSnapshot().advertisedCapabilities,
              (TransportAdvertisedCapabilities{false, true}));
    EXPECT_EQ(events->addresses().size(), 1u);
}

TEST_F(HostSessionTest, BindFailuresAreReportedWithTheirFixedTexts) {
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(IrohIdentityError::storedKeyUnusable()),
         "The network key in the keychain under com.ruvo.quorlin.iroh is damaged, so Quorlane left it in "
         "place. "
         "Delete that item in Keychain Access and press Retry; paired devices then need to scan the new QR."},
        {std::make_exception_ptr(IrohIdentityError::keychain(-25293)),
         "Quorlane couldn't use its network key in the keychain and changed nothing there. Press Retry, and "
         "allow "
         "keychain access if macOS asks."},
        {std::make_exception_ptr(std::runtime_error("address in use")),
         "Quorlane could not prepare its secure network endpoint."},
    };
    for (const auto& c : cases) {
        events->clear();
        auto session = makeHost([error = c.error]() -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            std::rethrow_exception(error);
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
        session->stop();
    }
}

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
    EXPECT_EQ(events->states(), (std::vector{TransportState::connected()}));

    events->clear();
    second.close();
    third.close();
    EXPECT_TRUE(events->states().empty());
    fourth.close(); // the last one: disconnected
    EXPECT_EQ(events->states(), (std::vector{TransportState::disconnected()}));
}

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
    io.runToEnd();
    EXPECT_TRUE(events->states().empty());
    EXPECT_TRUE(events->received().empty());
}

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

TEST_F(HostSessionTest, AFailedAcceptIsRetriedAfterAGrowingWaitNotAtOnce) {
    start();
    for (int i = 0; i < 3; ++i)
        endpoint->accepts.post({nullptr, "handshake failed"});
    io.settle();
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
    asio::awaitable<IrohNodeAddress> localAddress() override {
        co_return IrohNodeAddress{"gated", std::nullopt, {}};
    }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress) override { co_return nullptr; }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        if (handedOut)
            co_return nullptr;
        co_await gate.wait();
        handedOut = true;
        co_return stream;
    }
    void close() override {}

    Gate gate;
    std::shared_ptr<StalledStream> stream = std::make_shared<StalledStream>();
    bool handedOut = false;
};

} // namespace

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

TEST_F(HostSessionTest, FramesAreCutFromChunksAndBadOnesAreDropped) {
    start();
    auto& peer = accept();
    host->setApprovedPeer(keys.hostCipher);
    Bytes chunk;
    std::vector<QuorlinMessage> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(QuorlinMessage::terminalResize({Uuid::random(), 80 + i, 24}));
        const auto frame = frameOf(sent.back(), &keys.deviceCipher);
        chunk.insert(chunk.end(), frame->begin(), frame->end());
    }
    const auto half = chunk.size() - 20;
    peer.sendRaw(Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(half)));
    EXPECT_EQ(events->received().size(), 3u);
    peer.sendRaw(Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(half), chunk.end()));
    ASSERT_EQ(events->received().size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(events->received()[i].message, sent[i]);

    // Sealed with another key, a flipped bit, garbage: dropped; the stream keeps being read.
    events->clear();
    peer.send(QuorlinMessage::ping(), &keys.strangerCipher);
    auto flipped = *frameOf(QuorlinMessage::ping(), &keys.deviceCipher);
    flipped[flipped.size() / 2] ^= 0x01;
    peer.sendRaw(flipped);
    peer.sendRaw(MessageFraming::frame(toBytes("\x07not a message")));
    peer.sendRaw(MessageFraming::frame(toBytes(std::string("\0{\"ping\":", 9))));
    EXPECT_TRUE(events->received().empty());
    EXPECT_EQ(events->provenCount(), 0);
    peer.send(QuorlinMessage::pong(), &keys.deviceCipher);
    EXPECT_EQ(events->received().size(), 1u);
    EXPECT_EQ(host->state(), TransportState::connected());
}

TEST_F(HostSessionTest, OnlySealedClientRequestsUnderTheCurrentKeyProveAStream) {
    start();
    auto& first = accept();
    auto& second = accept();
    first.send(QuorlinMessage::ping(), nullptr); // plain: delivered, proves nothing
    host->setApprovedPeer(keys.hostCipher);
    first.send(sessionList(), &keys.deviceCipher); // sealed, but not a client request
    EXPECT_EQ(events->provenCount(), 0);
    first.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(events->provenCount(), 1);
    first.send(QuorlinMessage::systemStatsRequest(), &keys.deviceCipher);
    EXPECT_EQ(events->provenCount(), 1);
    second.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(events->provenCount(), 2);

    const auto received = events->received();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_FALSE(received[0].authenticated);
    EXPECT_EQ(received[0].origin, (FrameOrigin{StreamID{1}, 0}));
    EXPECT_TRUE(received[1].authenticated);
    EXPECT_EQ(received[1].origin, (FrameOrigin{StreamID{1}, 1}));

    // A new approval forgets the proofs; the same stream proves again with its next request.
    host->setApprovedPeer(keys.hostCipher);
    EXPECT_THROW(host->send(sessionList()), TransportError);
    first.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(events->provenCount(), 3);
}

TEST_F(HostSessionTest, SendGoesSealedToProvenStreamsOnly) {
    start();
    auto& proven = accept();
    auto& other = accept();
    EXPECT_THROW(host->send(QuorlinMessage::ping()), TransportError); // streams, but no key
    host->setApprovedPeer(keys.hostCipher);
    prove(proven);
    host->send(sessionList());
    io.settle();
    ASSERT_EQ(proven.received().size(), 1u);
    EXPECT_TRUE(proven.received()[0].authenticated);
    EXPECT_EQ(proven.received()[0].message, sessionList());
    EXPECT_TRUE(other.received().empty());
    EXPECT_EQ(proven.frames()[0][0], MessageCodec::sealedFlag);
}

TEST_F(HostSessionTest, PairingAnswersGoToTheNamedRegisteredStreams) {
    start();
    auto& peer = accept();
    try {
        host->send(sessionList(), {StreamID{1}}, false);
        ADD_FAILURE() << "a session list is no pairing answer";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.which(), TransportError::Case::encodeFailed);
    }
    // Sealed without a key: nothing chosen, nothing marked.
    EXPECT_THROW(host->send(keys.approval(true), {StreamID{1}, StreamID{7}}, true), TransportError);
    EXPECT_TRUE(host->clearApprovedPeer().empty());

    host->setApprovedPeer(keys.hostCipher);
    host->send(keys.approval(true), {StreamID{1}, StreamID{7}}, true);
    io.settle();
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_TRUE(peer.received()[0].authenticated);
    EXPECT_EQ(host->clearApprovedPeer(), (std::unordered_set<StreamID>{StreamID{1}}));
    EXPECT_THROW(host->send(keys.approval(true), {StreamID{7}}, false), TransportError);
}

TEST_F(HostSessionTest, ClearingTheApprovalNamesProvenAndApprovedStreamsOnly) {
    start();
    auto& provenPeer = accept();
    accept();
    accept();
    host->setApprovedPeer(keys.hostCipher);
    prove(provenPeer);
    host->send(keys.deviceApproval(true), {StreamID{2}}, true);
    EXPECT_EQ(host->clearApprovedPeer(), (std::unordered_set<StreamID>{StreamID{1}, StreamID{2}}));
    EXPECT_THROW(host->send(QuorlinMessage::ping()), TransportError);
}

TEST_F(HostSessionTest, AStreamWhoseWriteFailsIsDetached) {
    start();
    auto broken = std::make_shared<BrokenStream>();
    endpoint->accepts.post({broken, ""});
    io.settle();
    host->setApprovedPeer(keys.hostCipher);
    broken->incoming.post(*frameOf(QuorlinMessage::ping(), &keys.deviceCipher));
    io.settle();
    EXPECT_EQ(events->provenCount(), 1);
    events->clear();
    host->send(sessionList());
    io.settle();
    // Closing the stream ends its reading too, which detaches it once more: each detach that
    // leaves no stream says so again.
    const auto states = events->states();
    ASSERT_FALSE(states.empty());
    for (const auto& state : states)
        EXPECT_EQ(state, TransportState::disconnected());
    EXPECT_THROW(host->send(sessionList()), TransportError);
}

TEST_F(HostSessionTest, APeerThatStopsReadingIsDetachedOnceItsBacklogPassesTheCap) {
    start();
    auto stalled = std::make_shared<StalledStream>();
    endpoint->accepts.post({stalled, ""});
    io.settle();
    host->setApprovedPeer(keys.hostCipher);
    stalled->incoming.post(*frameOf(QuorlinMessage::ping(), &keys.deviceCipher));
    io.settle();
    events->clear();

    // Each frame is some 5.6 MiB (4 MiB of output as Base64, sealed); the first is being sent
    // and never finishes, the rest wait behind it.
    const auto chunk = terminalBytes(4 * 1024 * 1024);
    std::size_t queued = 0;
    const auto frameSize = MessageFraming::frame(MessageCodec::encode(chunk, &keys.hostCipher)).size();
    while (queued + frameSize <= IrohSession::maxQueuedBytesPerStream) {
        host->send(chunk);
        io.settle();
        queued += frameSize;
        EXPECT_FALSE(stalled->closed.load());
    }
    host->send(chunk); // past the cap
    io.settle();
    EXPECT_TRUE(stalled->closed.load());
    const auto states = events->states();
    ASSERT_FALSE(states.empty());
    for (const auto& state : states)
        EXPECT_EQ(state, TransportState::disconnected());
    EXPECT_THROW(host->send(sessionList()), TransportError);
}

TEST_F(HostSessionTest, AMessageWhoseFrameWouldPassThePeersLimitIsNotWritten) {
    start();
    auto& peer = accept();
    host->setApprovedPeer(keys.hostCipher);
    prove(peer);
    // 13 MiB of output is over 17 MiB as Base64: too large for one frame.
    try {
        host->send(terminalBytes(13 * 1024 * 1024));
        ADD_FAILURE() << "an oversized frame was queued";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.which(), TransportError::Case::encodeFailed);
    }
    host->send(sessionList());
    io.settle();
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].message, sessionList());
    EXPECT_EQ(host->state(), TransportState::connected());
}

TEST_F(HostSessionTest, MarkingTheSessionReadyClearsAFailureAndStampsTheTime) {
    start();
    host->failAndStop(TransportFailureCode::transportInterruption, "The active connection was interrupted.");
    clock.advance(3s);
    host->markEncryptedSessionReady();
    const auto snapshot = host->diagnosticSnapshot();
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::encryptedSessionReady);
    EXPECT_FALSE(snapshot.failureCode);
    EXPECT_FALSE(snapshot.sanitizedDetail);
    EXPECT_FALSE(snapshot.retryBackoffSeconds);
    EXPECT_EQ(snapshot.lastSuccessfulConnectionTime, clock.now());
    EXPECT_EQ(host->state(), TransportState::failed("The active connection was interrupted."));
}
