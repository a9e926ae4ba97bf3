// The host role's reading, proving and writing.

#include "HostSessionFixture.hpp"

#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Crypto/PairingError.hpp"
#include "QuorlinCore/Transport/TransportError.hpp"

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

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
    acceptProven(broken);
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

TEST_F(HostSessionTest, APeerThatStopsReadingIsDetachedOnlyOnceItsWritesStall) {
    start();
    auto stalled = std::make_shared<StalledStream>();
    acceptProven(stalled);
    // Shared with the callback: the fixture's stop may report once more after the test body.
    auto drainedCount = std::make_shared<std::atomic<int>>(0);
    const auto& drained = *drainedCount;
    host->setOnBacklogDrained([drainedCount] { ++*drainedCount; });
    events->clear();

    // Three frames of the largest size, 2 x 16 MiB of them waiting behind the one in flight:
    // far past the high-water mark, yet the stream stays until its writes stall for long.
    const auto largest = terminalBytes(12'000'000); // some 16 MB as Base64, sealed
    ASSERT_GT(MessageFraming::frame(MessageCodec::encode(largest, &keys.hostCipher)).size(), 15u << 20);
    EXPECT_EQ(host->sendReportingBacklog(largest), IrohSession::Backlog::aboveHighWater);
    host->send(largest);
    host->send(largest);
    io.settle();
    EXPECT_TRUE(host->isBacklogged());
    clock.advance(IrohSession::writeStallLimit - 1s);
    io.settle();
    EXPECT_FALSE(stalled->closed.load());

    clock.advance(IrohSession::writeStallLimit);
    io.settle();
    EXPECT_TRUE(stalled->closed.load());
    EXPECT_TRUE(stalled->abandoned.load()); // what it holds goes at once, with its connection
    const auto states = events->states();
    ASSERT_FALSE(states.empty());
    for (const auto& state : states)
        EXPECT_EQ(state, TransportState::disconnected());
    EXPECT_FALSE(host->isBacklogged());
    EXPECT_EQ(drained.load(), 1); // a producer waiting for the stream is let go
    EXPECT_THROW(host->send(sessionList()), TransportError);
}

// A producer that never waits for the backlog to drain, towards a device that reads nothing:
// the stream goes once its writes would pass the ceiling, without waiting for a stall.
TEST_F(HostSessionTest, AProducerThatIgnoresThePushBackLosesTheStreamAtTheCeiling) {
    start();
    auto deaf = std::make_shared<ThrottledStream>();
    acceptProven(deaf);
    auto drainedCount = std::make_shared<std::atomic<int>>(0);
    host->setOnBacklogDrained([drainedCount] { ++*drainedCount; });
    events->clear();

    const auto output = terminalBytes(512 * 1024); // some 700 KiB as Base64, sealed
    std::size_t largest = 0;
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 300 && !refused; ++i) { // 300 of them are three ceilings' worth
        try {
            host->send(output);
            ++accepted;
            largest = std::max(largest, host->largestBacklog());
        } catch (const TransportError& error) {
            EXPECT_EQ(error.which(), TransportError::Case::notConnected);
            refused = true;
        }
        io.settle();
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(deaf->abandoned.load());
    EXPECT_LE(largest, IrohSession::writeCeilingBytes);
    EXPECT_GT(largest, IrohSession::writeCeilingBytes - (1u << 20)); // not cut off sooner
    EXPECT_EQ(deaf->sends(), 0);
    EXPECT_EQ(drainedCount->load(), 1); // a producer waiting for the stream is let go
    const auto states = events->states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), TransportState::disconnected());
}

// A peer that finishes its direction is finished in turn, so what it was sent still reaches it;
// only a stream given up is abandoned.
TEST_F(HostSessionTest, APeerThatFinishesIsFinishedNotAbandoned) {
    start();
    auto peer = std::make_shared<ThrottledStream>();
    endpoint->accepts.post({peer, ""});
    io.settle();
    peer->incoming.post(*frameOf(keys.pairingRequest(), nullptr));
    io.settle();
    peer->incoming.finish();
    io.settle();
    EXPECT_TRUE(peer->closed.load());
    EXPECT_FALSE(peer->abandoned.load());
}

TEST_F(HostSessionTest, ASlowReaderGetsEveryByteAndThePushBackEndsWhenItDrains) {
    start();
    auto slow = std::make_shared<ThrottledStream>();
    acceptProven(slow);
    // Shared with the callback: the fixture's stop may report once more after the test body.
    auto drainedCount = std::make_shared<std::atomic<int>>(0);
    const auto& drained = *drainedCount;
    host->setOnBacklogDrained([drainedCount] { ++*drainedCount; });

    // A producer that honours the push-back: it sends until told to wait.
    std::vector<QuorlinMessage> sent;
    do {
        sent.push_back(terminalBytes(700 * 1024));
    } while (host->sendReportingBacklog(sent.back()) == IrohSession::Backlog::belowHighWater);
    io.settle();
    EXPECT_GE(sent.size(), 2u);

    // One slice a minute is slow, but it is progress: never cut off.
    for (int minute = 0; minute < 4; ++minute) {
        slow->grant();
        io.settle();
        clock.advance(IrohSession::writeStallLimit);
        io.settle();
        EXPECT_FALSE(slow->closed.load());
    }
    EXPECT_EQ(drained.load(), 0);
    slow->grant(1000);
    io.settle();
    EXPECT_EQ(drained.load(), 1);
    EXPECT_FALSE(host->isBacklogged());
    EXPECT_EQ(host->sendReportingBacklog(sessionList()), IrohSession::Backlog::belowHighWater);
    slow->grant();
    io.settle();

    // Frames larger than a slice went out in pieces, in order, all of them.
    Bytes written = slow->written();
    std::vector<MessageCodec::Frame> frames;
    for (const auto& payload : MessageFraming::deframe(written))
        frames.push_back(MessageCodec::decodeFrame(payload, &keys.deviceCipher));
    ASSERT_EQ(frames.size(), sent.size() + 1);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(frames[i].message, sent[i]);
    EXPECT_GT(slow->sends(), static_cast<int>(frames.size()));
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

// A device revoked while its output is on its way: what its stream was handed already goes out,
// then the refusal; what was only queued for it is dropped, and its unread output does not count
// as refusals it left unread.
TEST_F(HostSessionTest, ARevokedStreamWithOutputInFlightStillGetsItsRefusal) {
    start();
    auto phone = std::make_shared<ThrottledStream>();
    acceptProven(phone);

    // Each frame is past the limit of answers an unproven peer may leave unread.
    const auto output = terminalBytes(80 * 1024);
    const auto frameSize = frameOf(output, &keys.hostCipher)->size();
    ASSERT_GT(frameSize, IrohSession::unprovenBacklogLimit);
    // The first frame is taken and not yet acknowledged, the second is being handed over, the
    // third waits.
    for (int i = 0; i < 3; ++i)
        host->send(output);
    phone->unacknowledged = frameSize;
    phone->grant();
    io.settle();
    ASSERT_EQ(phone->sends(), 1);

    EXPECT_EQ(host->clearApprovedPeer(), (std::unordered_set<StreamID>{StreamID{1}}));
    host->send(keys.approval(false), {StreamID{1}}, false);
    host->send(keys.deviceApproval(false), {StreamID{1}}, false);
    io.settle();
    EXPECT_FALSE(phone->abandoned.load());
    phone->unacknowledged = 2 * frameSize;
    phone->grant(10);
    io.settle();
    EXPECT_FALSE(phone->abandoned.load());

    Bytes written = phone->written();
    std::vector<MessageCodec::Frame> frames;
    for (const auto& payload : MessageFraming::deframe(written))
        frames.push_back(MessageCodec::decodeFrame(payload, &keys.deviceCipher));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].message, output);
    EXPECT_EQ(frames[1].message, output);
    EXPECT_EQ(frames[2].message, keys.approval(false));
    EXPECT_FALSE(frames[2].authenticated);
    EXPECT_EQ(frames[3].message, keys.deviceApproval(false));
    EXPECT_FALSE(host->isBacklogged());
}

namespace {

// What a throttled stream was written, decoded with the device's key.
std::vector<QuorlinMessage> messagesWritten(const ThrottledStream& stream, const Keys& keys) {
    Bytes written = stream.written();
    std::vector<QuorlinMessage> messages;
    for (const auto& payload : MessageFraming::deframe(written))
        messages.push_back(MessageCodec::decodeFrame(payload, &keys.deviceCipher).message);
    return messages;
}

} // namespace

// A revoked device does not know it yet and types on, sealed with the key the host no longer
// has, while its stream is full and its refusal waits behind the output the stream holds. Those
// keystrokes, however many, do not cost it the stream; once the refusal has been handed over,
// more of them end the stream after the refusal instead of dropping it. A peer that was never
// approved still loses its stream at the limit meanwhile.
TEST_F(HostSessionTest, ARevokedDeviceThatTypesOnStillGetsItsRefusal) {
    start();
    const auto keystroke =
        *frameOf(QuorlinMessage::terminalFrame({Uuid::random(), toBytes("k")}), &keys.deviceCipher);
    const auto echo = terminalBytes(64);
    for (const int typed :
         {0, IrohSession::maxUndecodableUnprovenFrames - 1, IrohSession::maxUndecodableUnprovenFrames,
          10 * IrohSession::maxUndecodableUnprovenFrames}) {
        SCOPED_TRACE(typed);
        auto phone = std::make_shared<ThrottledStream>();
        acceptProven(phone);

        // The stream holds one echo and takes nothing more, as a full send buffer does.
        host->send(echo);
        io.settle();
        const auto refused = host->clearApprovedPeer();
        ASSERT_EQ(refused.size(), 1u);
        host->send(keys.approval(false), refused, false);
        host->send(keys.deviceApproval(false), refused, false);
        for (int i = 0; i < typed; ++i)
            phone->incoming.post(keystroke);
        io.settle();
        auto& stranger = accept();
        for (int i = 0; i < IrohSession::maxUndecodableUnprovenFrames; ++i)
            stranger.sendRaw(keystroke);
        EXPECT_TRUE(stranger.ended());
        EXPECT_FALSE(phone->closed.load());

        phone->grant(3);
        io.settle();
        EXPECT_FALSE(phone->abandoned.load());
        EXPECT_EQ(messagesWritten(*phone, keys),
                  (std::vector<QuorlinMessage>{echo, keys.approval(false), keys.deviceApproval(false)}));

        // Handed over: a device that goes on typing is finished with the refusal delivered.
        for (int i = 0; i < IrohSession::maxUndecodableUnprovenFrames; ++i)
            phone->incoming.post(keystroke);
        io.settle();
        EXPECT_TRUE(phone->closed.load());
        EXPECT_FALSE(phone->abandoned.load());
    }
}

// A revoked device pastes (the client sends a paste as one terminal frame, larger than an
// unproven peer may send) just before or just after it is refused. Once the refusal has been
// handed over, the paste ends the stream behind it instead of dropping it with it. A peer that
// was never approved still loses its stream at the paste's header.
TEST_F(HostSessionTest, ARevokedDevicesLargePasteEndsTheStreamBehindItsRefusal) {
    start();
    const auto paste = *frameOf(terminalBytes(20 * 1024), &keys.deviceCipher);
    ASSERT_GT(paste.size(), IrohSession::unprovenFrameLimit);
    const struct {
        const char* name;
        std::size_t readBeforeDeny; // bytes of the paste the host had read when it was revoked
    } cases[] = {
        {"partly received before the deny", 6 * 1024},
        {"sent wholly after the deny", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto phone = std::make_shared<ThrottledStream>();
        acceptProven(phone);
        const auto split = paste.begin() + static_cast<std::ptrdiff_t>(c.readBeforeDeny);
        if (split != paste.begin())
            phone->incoming.post(Bytes(paste.begin(), split));
        io.settle();

        const auto refused = host->clearApprovedPeer();
        ASSERT_EQ(refused.size(), 1u);
        phone->grant(2);
        host->send(keys.approval(false), refused, false);
        host->send(keys.deviceApproval(false), refused, false);
        io.settle();
        ASSERT_EQ(messagesWritten(*phone, keys),
                  (std::vector<QuorlinMessage>{keys.approval(false), keys.deviceApproval(false)}));
        ASSERT_FALSE(phone->closed.load());

        phone->incoming.post(Bytes(split, paste.end()));
        io.settle();
        EXPECT_TRUE(phone->closed.load());
        EXPECT_FALSE(phone->abandoned.load());
    }

    auto stranger = std::make_shared<ThrottledStream>();
    endpoint->accepts.post({stranger, ""});
    io.settle();
    stranger->incoming.post(paste);
    io.settle();
    EXPECT_TRUE(stranger->abandoned.load());
}

// Output of a revoked approval still unacknowledged does not count as answers its peer left
// unread; once it has left, or the refusal has been handed over, the peer has the allowance of
// any unproven peer again.
TEST_F(HostSessionTest, TheEarlierApprovalsAllowanceEndsOnceItsBytesLeftOrTheRefusalWasTaken) {
    start();
    const auto output = terminalBytes(80 * 1024);
    const auto frameSize = frameOf(output, &keys.hostCipher)->size();
    const auto answer = keys.approval(false);
    const auto answerSize = frameOf(answer, nullptr)->size();
    ASSERT_GT(frameSize, IrohSession::unprovenBacklogLimit);
    for (const bool refusalSent : {true, false}) {
        SCOPED_TRACE(refusalSent ? "the refusal was handed over" : "the output was acknowledged");
        auto phone = std::make_shared<ThrottledStream>();
        acceptProven(phone);
        // The output is taken and not acknowledged when the approval ends.
        phone->unacknowledged = frameSize;
        phone->grant();
        host->send(output);
        io.settle();
        ASSERT_EQ(phone->sends(), 1);
        const auto refused = host->clearApprovedPeer();
        ASSERT_EQ(refused.size(), 1u);

        if (refusalSent) {
            phone->unacknowledged = frameSize + 2 * answerSize;
            phone->grant(2);
            host->send(keys.approval(false), refused, false);
            host->send(keys.deviceApproval(false), refused, false);
        } else {
            // Acknowledged: what the stream holds now is this one answer.
            phone->unacknowledged = answerSize;
            phone->grant();
            host->send(answer, refused, false);
        }
        io.settle();
        ASSERT_FALSE(phone->abandoned.load());

        // Answers the peer does not read, past an unproven peer's allowance though well within the
        // earlier one's.
        phone->unacknowledged = IrohSession::unprovenBacklogLimit + answerSize;
        phone->grant();
        host->send(answer, refused, false);
        io.settle();
        EXPECT_TRUE(phone->abandoned.load());
    }
}
