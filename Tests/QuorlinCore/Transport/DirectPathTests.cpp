// When a session lets a connection leave the relay: the host once the device proved the key,
// the client as soon as it reached the host it dialled by key.

#include "HostSessionFixture.hpp"

#include <atomic>

using namespace quorlin;
using namespace quorlin::testing;

namespace {

// A loopback stream end that records whether direct paths were allowed on it.
class TrustRecordingStream final : public IrohStream {
public:
    explicit TrustRecordingStream(std::shared_ptr<LoopbackPipeStream> end) : end_(std::move(end)) {}
    asio::awaitable<void> send(SharedBytes bytes) override { return end_->send(std::move(bytes)); }
    asio::awaitable<std::optional<Bytes>> receive() override { return end_->receive(); }
    void allowDirectPaths() override { ++allowed; }
    void close() override { end_->close(); }

    std::atomic<int> allowed{0};

private:
    std::shared_ptr<LoopbackPipeStream> end_;
};

} // namespace

TEST_F(HostSessionTest, DirectPathsAreAllowedOnAStreamOnlyOnceItProvesTheKey) {
    start();
    auto [hostEnd, deviceEnd] = LoopbackPipeStream::pair();
    auto recorded = std::make_shared<TrustRecordingStream>(hostEnd);
    endpoint->accepts.post({recorded, ""});
    io.settle();
    Peer device(io, deviceEnd, &keys.deviceCipher);
    auto& stranger = accept();
    (void)stranger;

    // A pairing request proves nothing, nor does a sealed ping before the key is installed.
    device.send(keys.pairingRequest(), nullptr);
    device.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(recorded->allowed.load(), 0);

    host->setApprovedPeer(keys.hostCipher);
    device.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(recorded->allowed.load(), 1);
    // Proving again changes nothing.
    device.send(QuorlinMessage::ping(), &keys.deviceCipher);
    EXPECT_EQ(recorded->allowed.load(), 1);
}

TEST(ClientDirectPaths, AreAllowedAsSoonAsTheDialledHostIsReached) {
    IoDriver io;
    VirtualClock clock;
    Keys keys;
    auto endpoint = std::make_shared<ScriptedEndpoint>();
    auto client = IrohSession::create(IrohSession::Role::client,
                                      IrohNodeAddress{"host-endpoint", std::nullopt, {"192.0.2.1:4000"}},
                                      keys.deviceCipher, ConfiguredRelayPosture::n0Default, std::nullopt,
                                      clock.clock(), clock.sleep(), provide(endpoint), io.executor());
    client->start();
    io.settle();
    auto [clientEnd, hostEnd] = LoopbackPipeStream::pair();
    auto recorded = std::make_shared<TrustRecordingStream>(clientEnd);
    endpoint->dials.post({recorded, ""});
    io.settle();
    EXPECT_EQ(recorded->allowed.load(), 1);
    client->stop();
    io.runToEnd();
}
