// The host engine when its endpoint's address changes: a new pairing code, the connected device
// told over its connection, and no code while there is no network. The endpoint is an in-process
// one whose address the test moves.

#include "EngineFixture.hpp"
#include "QuorlinCore/Async/VirtualClock.hpp"
#include "QuorlinCore/Transport/AsyncMailbox.hpp"

#include <cstdio>
#include <string>

namespace quorlin::testing {
namespace {

// A loopback host endpoint with an address the test sets; a device could reach it only at a
// direct address.
class MovingEndpoint final : public IrohEndpointing {
public:
    MovingEndpoint(std::shared_ptr<LoopbackIrohEndpoint> inner, IrohNodeAddress address)
        : inner_(std::move(inner)), address_(std::move(address)) {}

    void moveTo(IrohNodeAddress address) { changes_.post(std::move(address)); }

    asio::awaitable<IrohNodeAddress> localAddress() override { co_return address_; }
    asio::awaitable<IrohNodeAddress> nextLocalAddress(IrohNodeAddress) override {
        auto next = co_await changes_.next();
        co_return next ? *next : address_;
    }
    bool canBeReachedAt(const IrohNodeAddress& address) const override {
        return !address.directAddresses.empty();
    }
    asio::awaitable<std::shared_ptr<IrohStream>> connect(IrohNodeAddress address) override {
        co_return co_await inner_->connect(std::move(address));
    }
    asio::awaitable<std::shared_ptr<IrohStream>> acceptNext() override {
        co_return co_await inner_->acceptNext();
    }
    void close() override {
        inner_->close();
        changes_.finish();
    }

private:
    std::shared_ptr<LoopbackIrohEndpoint> inner_;
    IrohNodeAddress address_;
    AsyncMailbox<IrohNodeAddress> changes_;
};

IrohNodeAddress at(std::vector<std::string> directAddresses) {
    return IrohNodeAddress{"host", std::nullopt, std::move(directAddresses)};
}

class AddressChangeTest : public EngineFixture {
protected:
    AddressChangeTest() {
        hostBinder = [this](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            std::lock_guard guard(endpointsMutex);
            endpoints.push_back(LoopbackIrohEndpoint::pair("host", "device", std::nullopt));
            moving = std::make_shared<MovingEndpoint>(endpoints.back().host, at({"192.0.2.1:61000"}));
            co_return moving;
        };
    }

    std::shared_ptr<MovingEndpoint> moving;
};

TEST_F(AddressChangeTest, ANewAddressIsANewCodeThatTheConnectedDeviceIsSent) {
    pairDevice();
    const auto before = *controller->pairingPayload();
    moving->moveTo(at({"192.0.2.2:61000", "198.51.100.7:61000"}));
    ASSERT_TRUE(runUntil([&] {
        return controller->pairingPayload() &&
               controller->pairingPayload()->nodeAddress == at({"192.0.2.2:61000", "198.51.100.7:61000"});
    }));
    // The same identity and token: the device follows it without a new approval.
    EXPECT_TRUE(controller->pairingPayload()->identifiesSamePairing(before));
    ASSERT_TRUE(runUntil([&] { return count<PairingPayload>() == 1; }));
    EXPECT_EQ(last<PairingPayload>(), controller->pairingPayload());
    EXPECT_TRUE(recorder->received().back().authenticated);
    EXPECT_EQ(controller->connectionState(), TransportState::connected());
}

TEST_F(AddressChangeTest, WithoutAnAddressThereIsNoCodeUntilANetworkComesBack) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_FALSE(controller->hasNoNetwork());

    moving->moveTo(at({}));
    ASSERT_TRUE(runUntil([&] { return controller->hasNoNetwork(); }));
    EXPECT_FALSE(controller->pairingPayload().has_value());

    moving->moveTo(at({"192.0.2.9:61000"}));
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_FALSE(controller->hasNoNetwork());
    EXPECT_EQ(controller->pairingPayload()->nodeAddress, at({"192.0.2.9:61000"}));
}

TEST_F(AddressChangeTest, ANewSessionStartsWithoutTheWordOfNoNetwork) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    moving->moveTo(at({}));
    ASSERT_TRUE(runUntil([&] { return controller->hasNoNetwork(); }));
    controller->restartPairing();
    EXPECT_FALSE(controller->hasNoNetwork());
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
}

// A host whose address is reported many times: the moves and the updates they give.
TEST_F(AddressChangeTest, AHostWithManyAddressesGivesACodeThatFitsAQRCode) {
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    // 500 addresses, best first as the transport lists them, of the longest form.
    std::vector<std::string> many;
    for (int i = 0; i < 500; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "[2001:db8:ffff:ffff:ffff:ffff:ffff:%04x]:61000", i);
        many.emplace_back(text);
    }
    moving->moveTo(at(many));
    ASSERT_TRUE(runUntil([&] {
        return controller->pairingPayload() &&
               !controller->pairingPayload()->nodeAddress.directAddresses.empty() &&
               controller->pairingPayload()->nodeAddress.directAddresses.front() == many.front();
    }));
    const auto& payload = *controller->pairingPayload();
    EXPECT_EQ(payload.nodeAddress.directAddresses,
              std::vector<std::string>(many.begin(), many.begin() + HostController::maxPairingAddresses));
    // The most bytes a QR code holds at the level the pairing code is drawn with (L).
    EXPECT_LE(payload.qrString().size(), 2953u);
}

// The virtual time of the engine's waits, moved by the test.
class AddressStormTest : public AddressChangeTest {
protected:
    void configureEnvironment(HostController::Environment& environment) override {
        environment.sleep = time.sleep();
    }

    // Moves the host and waits until the engine has made its code from the new address.
    void moveAndWait(const std::string& address) {
        moving->moveTo(at({address}));
        ASSERT_TRUE(runUntil([&] {
            return controller->pairingPayload() &&
                   controller->pairingPayload()->nodeAddress.directAddresses ==
                       std::vector<std::string>{address};
        }));
    }

    VirtualClock time;
};

TEST_F(AddressStormTest, AStormOfAddressChangesGivesTheDeviceOneUpdateAndThenTheLatest) {
    pairDevice();
    // An address that changes again and again (a toggling link, a network handing out prefix
    // after prefix): the first change goes at once, the rest wait for the interval.
    for (int i = 0; i < 20; ++i)
        moveAndWait("192.0.2." + std::to_string(10 + i) + ":61000");
    ASSERT_TRUE(runUntil([&] { return count<PairingPayload>() == 1 && time.pendingSleeps() == 1; }));
    EXPECT_EQ(last<PairingPayload>()->nodeAddress, at({"192.0.2.10:61000"}));

    // When it ends, the latest code, once; the device received every update before it in order.
    time.advance(HostController::pairingUpdateInterval);
    ASSERT_TRUE(runUntil([&] { return last<PairingPayload>() == controller->pairingPayload(); }));
    EXPECT_EQ(count<PairingPayload>(), 2u);
    EXPECT_EQ(last<PairingPayload>()->nodeAddress, at({"192.0.2.29:61000"}));

    // An address that came back to what the device was last sent within an interval sends
    // nothing; a lone change after a quiet interval goes at once.
    moveAndWait("192.0.2.30:61000");
    moveAndWait("192.0.2.29:61000");
    ASSERT_TRUE(runUntil([&] { return time.pendingSleeps() == 1; }));
    time.advance(HostController::pairingUpdateInterval);
    ASSERT_TRUE(runUntil([&] { return time.pendingSleeps() == 0; }));
    moveAndWait("192.0.2.31:61000");
    ASSERT_TRUE(runUntil([&] { return last<PairingPayload>() == controller->pairingPayload(); }));
    EXPECT_EQ(count<PairingPayload>(), 3u);
}

} // namespace
} // namespace quorlin::testing
