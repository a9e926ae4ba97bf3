// The host engine when its endpoint's address changes: a new pairing code, the connected device
// told over its connection, and no code while there is no network. The endpoint is an in-process
// one whose address the test moves.

#include "EngineFixture.hpp"
#include "QuorlinCore/Transport/AsyncMailbox.hpp"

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

} // namespace
} // namespace quorlin::testing
