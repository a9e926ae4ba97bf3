// What a host session spends on peers that have not proven the key, and how it treats owners'
// callbacks that throw.

#include "HostSessionFixture.hpp"

#include "QuorlinCore/Transport/TransportError.hpp"

#include <string>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// Builds only the four-byte big-endian length prefix, so a test can announce a frame without
// sending its body; for example, 16*1024*1024 gives the bytes 1, 0, 0, 0.
Bytes frameHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

} // namespace

TEST_F(HostSessionTest, TheLargestLegalPairingRequestFitsTheUnprovenFrameLimitWithRoomToSpare) {
    // 255 bytes of name, each one escaped by the JSON writer into six.
    const auto request = QuorlinMessage::pairingRequest(
        {Uuid::random(), std::string(255, '\x01'), Bytes(32, 0xff), Uuid::random().string()});
    // A null cipher gives the plain, unsealed frame, the form a pairing request takes before any
    // key exists.
    const auto size = frameOf(request, nullptr)->size();
    EXPECT_GT(size, 1500u);
    // Together these show that escaping made the request large, and that unprovenFrameLimit is
    // still more than four times its size.
    EXPECT_LT(size * 4, IrohSession::unprovenFrameLimit);

    start();
    auto& peer = accept();
    peer.send(request, nullptr);
    ASSERT_EQ(events->received().size(), 1u);
    EXPECT_EQ(events->received()[0].message, request);
}

TEST_F(HostSessionTest, AnUnprovenStreamAnnouncingALargeFrameIsClosedBeforeItIsBuffered) {
    start();
    auto& proven = accept();
    auto& stranger = accept();
    host->setApprovedPeer(keys.hostCipher);
    prove(proven);

    // A proven stream keeps the full limit.
    const auto large = QuorlinMessage::terminalFrame({Uuid::random(), Bytes(1 << 20, 'y')});
    proven.send(large, &keys.deviceCipher);
    ASSERT_EQ(events->received().size(), 2u);
    EXPECT_EQ(events->received()[1].message, large);

    // Only the header of a 16 MiB frame is sent; the unproven stream must close on the announced
    // length alone, while the proven stream and the session's connected state survive.
    const Bytes bytes = frameHeader(16 * 1024 * 1024);
    stranger.sendRaw(bytes);
    EXPECT_TRUE(stranger.ended());
    EXPECT_FALSE(proven.ended());
    EXPECT_EQ(host->state(), TransportState::connected());
}

TEST_F(HostSessionTest, APlainFrameAboveTheSmallBoundIsNeverParsedEvenOnAProvenStream) {
    start();
    auto& peer = accept();
    host->setApprovedPeer(keys.hostCipher);
    prove(peer);
    events->clear();
    // A plain frame starts with a zero flag byte; padding the JSON to plainFrameLimit spaces puts
    // the frame past that limit, so it is dropped without ending even a proven stream.
    std::string wide = "{\"ping\":{\"pad\":\"" + std::string(IrohSession::plainFrameLimit, ' ') + "\"}}";
    peer.sendRaw(MessageFraming::frame(toBytes(std::string(1, '\0') + wide)));
    EXPECT_TRUE(events->received().empty());
    peer.send(QuorlinMessage::ping(), nullptr);
    EXPECT_EQ(events->received().size(), 1u);
    EXPECT_FALSE(peer.ended());
}

TEST_F(HostSessionTest, AnUnprovenFrameMustCompleteWithinItsDeadline) {
    start();
    auto& slow = accept();
    auto& stuck = accept();
    const auto frame = *frameOf(QuorlinMessage::ping(), nullptr);
    // Splits each ping frame at half its size to send it in two pieces.
    const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);

    // Completed in time, frame after frame: never closed.
    for (int i = 0; i < 3; ++i) {
        slow.sendRaw(Bytes(frame.begin(), frame.begin() + half));
        // Each frame finishes half a deadline after it began, so every frame on the slow stream
        // stays inside its deadline.
        clock.advance(IrohSession::unprovenFrameDeadline / 2);
        io.settle();
        slow.sendRaw(Bytes(frame.begin() + half, frame.end()));
    }
    // Left half done: closed within two deadlines.
    stuck.sendRaw(Bytes(frame.begin(), frame.begin() + half));
    // The stuck stream is only required to be closed after two full deadlines, with the session
    // settled after each.
    clock.advance(IrohSession::unprovenFrameDeadline);
    io.settle();
    clock.advance(IrohSession::unprovenFrameDeadline);
    io.settle();
    EXPECT_TRUE(stuck.ended());
    EXPECT_FALSE(slow.ended());
    // The three pings the slow stream completed were all delivered.
    EXPECT_EQ(events->received().size(), 3u);

    // A proven stream's frame may take as long as its link needs.
    host->setApprovedPeer(keys.hostCipher);
    prove(slow);
    // Once proven, the slow stream sends 1000 bytes of a 100 000-byte sealed frame and then waits
    // five deadlines without being closed.
    const auto big = *frameOf(terminalBytes(100'000), &keys.deviceCipher);
    slow.sendRaw(Bytes(big.begin(), big.begin() + 1000));
    clock.advance(IrohSession::unprovenFrameDeadline * 5);
    io.settle();
    EXPECT_FALSE(slow.ended());
}

TEST_F(HostSessionTest, UndecodableFramesCloseAnUnprovenStreamButOnlyCostAProvenOneTheFrame) {
    start();
    auto& proven = accept();
    host->setApprovedPeer(keys.hostCipher);
    prove(proven);
    events->clear();

    struct Case {
        const char* what;
        Bytes frame;
    };
    auto strangerSealed = *frameOf(QuorlinMessage::ping(), &keys.strangerCipher);
    const std::vector<Case> cases{
        {"empty", MessageFraming::frame({})},
        {"unknown flag", MessageFraming::frame(toBytes("\x07{}"))},
        {"plain, not an object", MessageFraming::frame(toBytes(std::string("\0[1,2]", 6)))},
        {"plain, broken JSON", MessageFraming::frame(toBytes(std::string("\0{\"ping\":", 9) + "}"))},
        {"sealed, too short", MessageFraming::frame(Bytes(20, MessageCodec::sealedFlag))},
        {"sealed with another key", strangerSealed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& stranger = accept();
        // One frame short of maxUndecodableUnprovenFrames leaves the stranger open; the next
        // undecodable frame reaches the count and closes it.
        for (int i = 1; i < IrohSession::maxUndecodableUnprovenFrames; ++i)
            stranger.sendRaw(c.frame);
        EXPECT_FALSE(stranger.ended());
        stranger.sendRaw(c.frame);
        EXPECT_TRUE(stranger.ended());

        // A proven stream only drops each bad frame, even after 100 of them per case, and nothing
        // reaches the owner.
        for (int i = 0; i < 100; ++i)
            proven.sendRaw(c.frame);
        EXPECT_FALSE(proven.ended());
    }
    EXPECT_TRUE(events->received().empty());
    proven.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(events->received().size(), 1u);
}

TEST_F(HostSessionTest, UnprovenStreamsPastTheCapAreDroppedOldestFirst) {
    start();
    host->setApprovedPeer(keys.hostCipher);
    auto& device = accept();
    prove(device);
    std::vector<Peer*> strangers;
    // Fills the cap exactly; the proven device is not counted in it.
    for (std::size_t i = 0; i < IrohSession::maxUnprovenStreams; ++i)
        strangers.push_back(&accept());
    for (auto* stranger : strangers)
        EXPECT_FALSE(stranger->ended());

    // Each accept past the cap ends the oldest unproven stream still open, first strangers[0] and
    // then strangers[1].
    auto& newest = accept();
    EXPECT_TRUE(strangers[0]->ended());
    EXPECT_FALSE(strangers[1]->ended());
    accept();
    EXPECT_TRUE(strangers[1]->ended());
    EXPECT_FALSE(newest.ended());
    EXPECT_FALSE(device.ended()); // a proven stream does not count
    host->send(sessionList());
    io.settle();
    EXPECT_EQ(device.received().size(), 1u);
}

// A peer without a key that does not read its answers loses its stream once what it left
// (waiting in the session, or written and not acknowledged) passes the limit; a device that
// reads its refusals keeps its stream.
TEST_F(HostSessionTest, AnUnprovenPeerThatDoesNotReadItsAnswersLosesItsStream) {
    struct Case {
        const char* name;
        int answers;
        int grants;                 // sends the stream takes
        std::size_t unacknowledged; // of what it took
        bool abandoned;
    };
    // In the first case the stream takes no sends, so answers pile up in the session. In the
    // second it takes 20 but reports only 1024 bytes short of the limit as unacknowledged. In the
    // third, four answers with little unacknowledged stay under the limit.
    const Case cases[] = {
        {"answers wait in the session", 10'000, 0, 0, true},
        {"answers taken, not acknowledged", 20, 20, IrohSession::unprovenBacklogLimit - 1024, true},
        {"a device that reads its refusals", 4, 10, 1024, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = std::make_shared<ThrottledStream>();
        peer->unacknowledged = c.unacknowledged;
        peer->grant(c.grants);
        endpoint->accepts.post({peer, ""});
        io.settle();
        events->clear();
        peer->incoming.post(*frameOf(keys.pairingRequest(), nullptr));
        io.settle();
        ASSERT_EQ(events->received().size(), 1u);
        const auto stream = events->received()[0].origin.stream;
        const auto refusal = keys.approval(false);
        for (int i = 0; i < c.answers; ++i) {
            try {
                host->send(refusal, {stream}, false);
            } catch (const TransportError&) {
                break; // the stream is gone
            }
        }
        io.settle();
        EXPECT_EQ(peer->abandoned.load(), c.abandoned);
        const auto frameMemory = frameOf(refusal, nullptr)->size();
        // The stream is given at most one frame past unprovenBacklogLimit before it is abandoned.
        EXPECT_LE(static_cast<std::size_t>(peer->sends()) * frameMemory,
                  IrohSession::unprovenBacklogLimit + frameMemory);
        if (!c.abandoned) {
            // A device that reads its refusals receives every answer.
            EXPECT_EQ(peer->sends(), c.answers);
        }
    }
}

namespace {

// An owner whose every callback throws.
class ThrowingDelegate final : public TransportSessionDelegate {
public:
    void didChangeState(TransportSession&, const TransportState&) override {
        ++states;
        throw std::runtime_error("state");
    }
    void didReceive(TransportSession&, const QuorlinMessage&, bool) override {}
    void didReceiveWithOrigin(TransportSession&, const QuorlinMessage&, bool, const FrameOrigin&) override {
        ++messages;
        throw std::runtime_error("message");
    }
    std::atomic<int> states{0};
    std::atomic<int> messages{0};
};

} // namespace

TEST_F(HostSessionTest, ThrowingCallbacksCostThemselvesOnlyTheSessionGoesOn) {
    auto owner = std::make_shared<ThrowingDelegate>();
    host->setDelegate(owner);
    // Shared with the callbacks: the fixture's stop reports once more after the test body.
    auto snapshotCount = std::make_shared<std::atomic<int>>(0);
    auto addressCount = std::make_shared<std::atomic<int>>(0);
    auto proofCount = std::make_shared<std::atomic<int>>(0);
    const auto& snapshots = *snapshotCount;
    const auto& addresses = *addressCount;
    const auto& proofs = *proofCount;
    host->setOnDiagnostic([snapshotCount](const TransportDiagnosticSnapshot&) {
        ++*snapshotCount;
        throw std::runtime_error("diagnostic");
    });
    host->setOnLocalAddress([addressCount](const IrohNodeAddress&) {
        ++*addressCount;
        // Throws a non-exception type, which must be contained like the rest.
        throw 42;
    });
    host->setOnPeerProven([proofCount] {
        ++*proofCount;
        throw std::runtime_error("proven");
    });
    start();
    // One local address report reached the callback despite its throw.
    EXPECT_EQ(addresses.load(), 1);

    // The accept loop goes on after the throws of the first stream's reports.
    auto& first = accept();
    auto& second = accept();
    host->setApprovedPeer(keys.hostCipher);
    first.send(QuorlinMessage::ping(), &keys.deviceCipher);
    first.send(QuorlinMessage::ping(), &keys.deviceCipher); // the read loop goes on too
    prove(second);
    // Each stream's first sealed ping after approval proves it once; the second ping on the first
    // stream does not report a proof again.
    EXPECT_EQ(proofs.load(), 2);
    // All three delivered messages reached the owner even though each callback threw.
    EXPECT_EQ(owner->messages.load(), 3);
    host->send(sessionList());
    io.settle();
    EXPECT_EQ(first.received().size(), 1u);
    EXPECT_EQ(second.received().size(), 1u);
    EXPECT_GE(owner->states.load(), 3); // connecting, connected, connected
    EXPECT_GE(snapshots.load(), 4);
    // After all the throws, the session still reports a connected QUIC phase.
    EXPECT_EQ(host->diagnosticSnapshot().phase, TransportDiagnosticPhase::quicConnected);
}
