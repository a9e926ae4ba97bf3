#pragma once

// A host engine under test with a paired device: the controller on a main executor that the test
// thread drives, its transport on in-process loopback endpoints, and a client-role session that
// records every message the host sends it, in order.

#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::testing {

// What a device receives from the host.
class DeviceRecorder final : public TransportSessionDelegate {
public:
    void didChangeState(TransportSession&, const TransportState&) override {}
    void didReceive(TransportSession&, const QuorlinMessage& message, bool authenticated) override {
        std::lock_guard guard(mutex_);
        received_.push_back({message, authenticated});
    }

    struct Entry {
        QuorlinMessage message;
        bool authenticated;
    };
    std::vector<Entry> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        received_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> received_;
};

// A temporary home folder for the process (HOME points at it while the fixture lives).
class TemporaryHome {
public:
    TemporaryHome() {
        char pattern[] = "/tmp/quorlin-home-XXXXXX";
        path_ = ::mkdtemp(pattern);
        if (const char* old = std::getenv("HOME"))
            oldHome_ = old;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        if (oldHome_)
            ::setenv("HOME", oldHome_->c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> oldHome_;
};

class EngineFixture : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        HostController::Environment environment;
        environment.main = main;
        environment.tasks = runtime.executor();
        environment.sshClient = sshClient;
        configureEnvironment(environment);
        controller =
            HostController::create("Studio", std::make_shared<PairingIdentityStore>(keychain, "tests"),
                                   std::make_shared<HostSettingsStore>(settingsFile()), std::nullopt,
                                   hostBinder, relayHandoffGrace, environment);
        controller->setOnNotification(
            [this](const NotificationDescriptor& notification) { notifications.push_back(notification); });
    }

    void TearDown() override {
        if (device)
            device->stop();
        if (controller)
            controller->stop();
        pump(std::chrono::milliseconds(50));
        controller.reset();
        device.reset();
        main->runAll();
    }

    std::filesystem::path settingsFile() const { return home.path() / ".config" / "Quorlin" / "hosts.json"; }

    // A hook for fixtures that need other seams.
    virtual void configureEnvironment(HostController::Environment&) {}

    // Runs the main executor's work until `condition` holds or `limit` passes.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            main->runAll();
            if (condition())
                return true;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void pump(std::chrono::milliseconds duration) {
        runUntil([] { return false; }, duration);
    }

    // Starts the host, dials it with a device that asks to pair, approves the device and proves
    // its stream with a sealed ping; leaves the device's record empty.
    void pairDevice() {
        controller->start();
        ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
        const auto payload = *controller->pairingPayload();
        device = dial(payload, recorder);
        ASSERT_TRUE(runUntil([&] { return device->state() == TransportState::connected(); }));
        device->send(QuorlinMessage::pairingRequest({deviceIdentity.id(), deviceIdentity.name(),
                                                     deviceIdentity.publicKeyData(), payload.sessionToken}));
        ASSERT_TRUE(runUntil([&] { return controller->pendingDevices().size() == 1; }));
        // Approved by the id held in the pending list that approving empties (the sanitizer
        // build catches an approval that reads the id after that).
        controller->approve(controller->pendingDevices().front().deviceID);
        ASSERT_TRUE(runUntil([&] { return count<DeviceApproval>() == 1; }));
        device->send(QuorlinMessage::ping());
        // The proven stream is sent the session and host lists besides the answer.
        ASSERT_TRUE(runUntil([&] {
            return count<QuorlinMessage::Pong>() == 1 && count<SessionListMessage>() == 1 &&
                   count<HostListMessage>() == 1;
        }));
        recorder->clear();
    }

    // A device session that dials the host of `payload` (the newest endpoint) and reports to
    // `to`; started, not yet connected.
    std::shared_ptr<IrohSession> dial(const PairingPayload& payload,
                                      const std::shared_ptr<DeviceRecorder>& to) {
        auto session = IrohSession::create(IrohSession::Role::client, payload.nodeAddress,
                                           SessionCipher(deviceIdentity, payload.publicKey),
                                           ConfiguredRelayPosture::directOnly, std::nullopt, systemClock(),
                                           systemSleep(), deviceEndpoint, deviceRuntime.executor());
        session->setDelegate(to);
        session->start();
        return session;
    }

    // Puts host and device on the live QUIC transport on 127.0.0.1, with endpoint keys made from
    // the two seeds; call before SetUp (from a fixture's constructor).
    void useLiveTransport(std::uint8_t hostSeed, std::uint8_t deviceSeed) {
        LiveEndpointOptions options;
        options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
        hostBinder = IrohSession::liveBinder([hostSeed] { return Bytes(32, hostSeed); }, options);
        deviceEndpoint =
            [binder = IrohSession::liveBinder([deviceSeed] { return Bytes(32, deviceSeed); }, options)] {
                return binder(RelayConfiguration::disabled());
            };
    }

    // How many messages of a kind the device has received.
    template <class T> std::size_t count() const { return count<T>(*recorder); }
    template <class T> static std::size_t count(const DeviceRecorder& from) {
        std::size_t n = 0;
        for (const auto& entry : from.received())
            n += entry.message.get<T>() ? 1 : 0;
        return n;
    }

    // The last message of a kind the device has received.
    template <class T> std::optional<T> last() const {
        std::optional<T> found;
        for (const auto& entry : recorder->received()) {
            if (const auto* payload = entry.message.template get<T>())
                found = *payload;
        }
        return found;
    }

    // Everything the device received of one session's terminal output, as text.
    std::string outputOf(const Uuid& sessionID) const {
        std::string text;
        for (const auto& entry : recorder->received()) {
            if (const auto* frame = entry.message.get<TerminalFrame>();
                frame && frame->sessionID == sessionID)
                text.append(asText(frame->data));
        }
        return text;
    }

    bool waitForOutput(const Uuid& sessionID, const std::string& text) {
        return runUntil([&] { return outputOf(sessionID).find(text) != std::string::npos; });
    }

    void sendInput(const Uuid& sessionID, std::string_view text) {
        device->send(QuorlinMessage::terminalFrame({sessionID, toBytes(text)}));
    }

    TemporaryHome home;
    TaskRuntime runtime{3};
    // The devices' tasks run apart from the host's: a device that reads slowly holds only its own.
    TaskRuntime deviceRuntime{2};
    std::shared_ptr<ManualMainExecutor> main = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    // Where the host and the device get their endpoints: unless a test changes it before SetUp,
    // each host binding makes a new loopback pair, and the device dials the newest.
    IrohSession::EndpointBinder hostBinder =
        [this](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
        std::lock_guard guard(endpointsMutex);
        endpoints.push_back(LoopbackIrohEndpoint::pair("host", "device", std::nullopt));
        co_return endpoints.back().host;
    };
    IrohSession::EndpointProvider deviceEndpoint =
        [this]() -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
        std::lock_guard guard(endpointsMutex);
        co_return endpoints.empty() ? nullptr : endpoints.back().client;
    };
    std::chrono::milliseconds relayHandoffGrace{10'000};
    std::mutex endpointsMutex;
    std::vector<LoopbackIrohEndpoint::Pair> endpoints;
    SshClient sshClient;
    std::shared_ptr<HostController> controller;
    std::vector<NotificationDescriptor> notifications;
    PairingIdentity deviceIdentity{Uuid::random(), "Phone"};
    std::shared_ptr<IrohSession> device;
    std::shared_ptr<DeviceRecorder> recorder = std::make_shared<DeviceRecorder>();
};

} // namespace quorlin::testing
