#pragma once

// The host role against scripted endpoints and hand-driven loopback peers, on virtual time.

#include "SessionTestSupport.hpp"

namespace quorlin::testing {

using Role = IrohSession::Role;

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

    // Lets the host accept `stream`, approves the device and proves the stream with a sealed ping
    // written to it: for a test's own stream, whose writes it drives or breaks by hand.
    template <typename Stream> void acceptProven(const std::shared_ptr<Stream>& stream) {
        endpoint->accepts.post({stream, ""});
        io.settle();
        host->setApprovedPeer(keys.hostCipher);
        stream->incoming.post(*frameOf(QuorlinMessage::ping(), &keys.deviceCipher));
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

inline std::vector<StreamID> streamsOf(const std::vector<Received>& received) {
    std::vector<StreamID> out;
    for (const auto& r : received)
        out.push_back(r.origin.stream);
    return out;
}

} // namespace quorlin::testing
