// A host engine and a client controller over live QUIC, in network namespaces the test builds
// and deletes itself (root only; skipped where namespaces cannot be made), while the computer's
// addresses come and go as a laptop's do between networks.

#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Client/ClientController.hpp"
#include "QuorlinCore/Coding/SecureRandom.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"
#include "Support/AddressLab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binds live endpoints on every interface of whatever namespace the binding thread is in.
IrohSession::EndpointBinder binderIn(bool keepPort) {
    return [keepPort, key = secureRandom::bytes(32)](
               RelayConfiguration relay) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
        LiveEndpointOptions options;
        options.keepPortAcrossRestarts = keepPort;
        co_return co_await LiveIrohEndpoint::bind(
            key, Bytes(IrohSession::quorlinALPN.begin(), IrohSession::quorlinALPN.end()), std::move(relay),
            std::move(options));
    };
}

std::vector<std::string> sorted(std::vector<std::string> addresses) {
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

class AddressChangeLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = AddressLab::unavailable())
            GTEST_SKIP() << "skipped: " << *reason;
        lab.emplace();
        // Threads made in a namespace stay there, and so do the sockets their tasks bind.
        AddressLab::in(lab->host(), [&] { hostRuntime = std::make_unique<TaskRuntime>(2); });
        AddressLab::in(lab->phone(), [&] { phoneRuntime = std::make_unique<TaskRuntime>(2); });
        settingsFolder =
            std::filesystem::temp_directory_path() / ("quorlin-lab-" + std::to_string(::getpid()));

        HostController::Environment hostEnvironment;
        hostEnvironment.main = main;
        hostEnvironment.tasks = hostRuntime->executor();
        host = HostController::create(
            "Studio", std::make_shared<PairingIdentityStore>(std::make_shared<InMemoryKeychain>(), "tests"),
            std::make_shared<HostSettingsStore>(settingsFolder / "hosts.json"), std::nullopt, binderIn(true),
            10s, hostEnvironment);
        host->setOnNotification([this](const NotificationDescriptor& n) { notifications.push_back(n); });

        ClientController::Environment phoneEnvironment;
        phoneEnvironment.main = main;
        phoneEnvironment.tasks = phoneRuntime->executor();
        phone = ClientController::create("Phone", std::nullopt, binderIn(false), phoneEnvironment);
        phone->setOnPairingUpdated([this](const PairingPayload&) { ++pairingUpdates; });
        phone->setOnChange([this] {
            if (phone->connectionState() != TransportState::connected())
                sawPhoneDisconnected = true;
        });
    }

    void TearDown() override {
        if (phone)
            phone->disconnect();
        if (host)
            host->stop();
        pump(100ms);
        phone.reset();
        host.reset();
        main->runAll();
        hostRuntime.reset();
        phoneRuntime.reset();
        lab.reset();
        std::error_code ignored;
        std::filesystem::remove_all(settingsFolder, ignored);
    }

    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            main->runAll();
            if (condition())
                return true;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    void pump(std::chrono::milliseconds duration) {
        runUntil([] { return false; }, duration);
    }

    std::vector<std::string> codeAddresses() const {
        return host->pairingPayload() ? sorted(host->pairingPayload()->nodeAddress.directAddresses)
                                      : std::vector<std::string>{};
    }

    std::optional<AddressLab> lab;
    std::unique_ptr<TaskRuntime> hostRuntime;
    std::unique_ptr<TaskRuntime> phoneRuntime;
    std::filesystem::path settingsFolder;
    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<HostController> host;
    std::shared_ptr<ClientController> phone;
    std::vector<NotificationDescriptor> notifications;
    int pairingUpdates = 0;
    bool sawPhoneDisconnected = false;
};

TEST_F(AddressChangeLab, TheCodeFollowsTheComputersAddressesAndTheDeviceFollowsTheCode) {
    host->start();
    ASSERT_TRUE(runUntil([&] { return host->pairingPayload().has_value(); }, 60s));
    const auto first = *host->pairingPayload();
    const auto port = first.nodeAddress.directAddresses.front().substr(
        first.nodeAddress.directAddresses.front().rfind(':'));
    const std::string a = AddressLab::firstHostAddress + port;
    const std::string b = "10.213.7.2" + port;
    const std::string c = "10.213.7.3" + port;
    ASSERT_EQ(codeAddresses(), std::vector<std::string>{a});

    // The device pairs while the computer has one address.
    phone->pair(first);
    ASSERT_TRUE(runUntil([&] { return host->pendingDevices().size() == 1; }, 60s));
    const Uuid deviceID = host->pendingDevices().front().deviceID; // a copy: approving removes it
    host->approve(deviceID);
    ASSERT_TRUE(runUntil([&] { return phone->connectionState() == TransportState::connected(); }, 60s));
    const auto requestsBefore = notifications.size();

    // A second network: the code names it soon (20 s: a loaded machine runs the host late, and a
    // missed notice would leave it unnamed for good), with the same port; the connected device
    // is told and pairs again with the new code, approved at once by its key.
    const auto added = Clock::now();
    lab->addHostAddress("10.213.7.2");
    ASSERT_TRUE(runUntil(
        [&] {
            return codeAddresses() == sorted({a, b});
        },
        20s))
        << "the code still names " << codeAddresses().size();
    std::printf("figure: the code named the new address after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - added).count()));
    ASSERT_TRUE(runUntil(
        [&] { return pairingUpdates == 1 && phone->connectionState() == TransportState::connected(); }, 60s));
    EXPECT_EQ(sorted(phone->pairedHost()->nodeAddress.directAddresses), sorted({a, b}));
    EXPECT_TRUE(host->pendingDevices().empty());
    EXPECT_EQ(notifications.size(), requestsBefore) << "no new pairing request to approve";

    // The first network goes: the device, connected while both existed, reaches the host on the
    // second (told at once when its connection ran there, else after its connection times out).
    sawPhoneDisconnected = false;
    lab->removeHostAddress(AddressLab::firstHostAddress);
    ASSERT_TRUE(runUntil([&] { return codeAddresses() == std::vector<std::string>{b}; }, 20s));
    ASSERT_TRUE(runUntil(
        [&] { return sawPhoneDisconnected && phone->connectionState() == TransportState::connected(); },
        60s));
    EXPECT_FALSE(phone->systemStats().has_value());
    phone->requestSystemStats();
    EXPECT_TRUE(runUntil([&] { return phone->systemStats().has_value(); }, 60s))
        << "nothing came back over the new path";
    EXPECT_EQ(host->connectionState(), TransportState::connected());

    // No network at all: no code that cannot work, but the word that there is no network; the
    // code comes back with the next network.
    lab->removeHostAddress("10.213.7.2");
    ASSERT_TRUE(runUntil([&] { return host->hasNoNetwork(); }, 20s));
    EXPECT_FALSE(host->pairingPayload().has_value());
    lab->addHostAddress("10.213.7.3");
    ASSERT_TRUE(runUntil([&] { return codeAddresses() == std::vector<std::string>{c}; }, 20s));
    EXPECT_FALSE(host->hasNoNetwork());
    EXPECT_EQ(host->pairingPayload()->sessionToken, first.sessionToken);
}

} // namespace
} // namespace quorlin::testing
