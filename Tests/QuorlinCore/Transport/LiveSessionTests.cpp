// The live binder and transport sessions over live endpoints on 127.0.0.1: the key is loaded
// once per binder, and a host and a device pair, talk sealed and reconnect after the host's
// endpoint restarts.

#include "LiveTestSupport.hpp"
#include "SessionTestSupport.hpp"

#include "QuorlinCore/Coding/SecureRandom.hpp"
#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinCore/Transport/TransportTexts.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <string>

using namespace quorlin;
using namespace quorlin::testing;
using Role = IrohSession::Role;

namespace {

using EndpointPtr = std::shared_ptr<IrohEndpointing>;

EndpointPtr bindWith(TaskRuntime& runtime, const IrohSession::EndpointBinder& binder,
                     std::chrono::milliseconds limit = 10s) {
    return runTask<EndpointPtr>(
        runtime.executor(), [&binder]() { return binder(RelayConfiguration::disabled()); }, limit);
}

IrohNodeAddress addressOf(TaskRuntime& runtime, const EndpointPtr& endpoint) {
    return runTask<IrohNodeAddress>(runtime.executor(), [endpoint]() { return endpoint->localAddress(); });
}

// A key source that counts its runs and can be told to fail or to wait.
struct CountingKeySource {
    std::atomic<int> runs{0};
    std::atomic<int> failuresLeft{0};
    std::chrono::milliseconds delay{0};

    IrohSession::SecretKeySource source(Bytes key) {
        return [this, key]() -> Bytes {
            ++runs;
            std::this_thread::sleep_for(delay);
            if (failuresLeft > 0) {
                --failuresLeft;
                throw IrohIdentityError::keychain(-25308);
            }
            return key;
        };
    }
};

TEST(LiveBinderTest, ConcurrentFirstBindingsRunTheKeySourceOnce) {
    TaskRuntime runtime(4);
    CountingKeySource keys;
    keys.delay = 50ms; // the bindings meet while the first load runs
    const auto binder = IrohSession::liveBinder(keys.source(keyFrom(7)), loopback());

    constexpr int bindings = 4;
    std::vector<std::future<EndpointPtr>> pending;
    for (int i = 0; i < bindings; ++i)
        pending.push_back(std::async(std::launch::async, [&] { return bindWith(runtime, binder); }));
    std::vector<EndpointPtr> endpoints;
    for (auto& one : pending)
        endpoints.push_back(one.get());
    EXPECT_EQ(keys.runs.load(), 1);

    // Every endpoint has the one key's identity, and later bindings reuse the kept key.
    endpoints.push_back(bindWith(runtime, binder));
    EXPECT_EQ(keys.runs.load(), 1);
    const auto id = addressOf(runtime, endpoints[0]).endpointID;
    for (const auto& endpoint : endpoints)
        EXPECT_EQ(addressOf(runtime, endpoint).endpointID, id);
}

TEST(LiveBinderTest, AFailedKeyLoadFailsThatBindingAndIsTriedAgainAtTheNext) {
    TaskRuntime runtime(2);
    CountingKeySource keys;
    keys.failuresLeft = 1;
    const auto binder = IrohSession::liveBinder(keys.source(keyFrom(7)), loopback());

    std::exception_ptr failure;
    try {
        bindWith(runtime, binder);
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error, IrohIdentityError::keychain(-25308)); // passed on unchanged
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    const auto mapped = TransportFailureMapper::map(failure, TransportFailureStage::endpointBind,
                                                    ConfiguredRelayPosture::directOnly);
    EXPECT_EQ(mapped.code, TransportFailureCode::endpointBind);
    EXPECT_EQ(mapped.detail, TransportTexts::keychainRefused);

    EXPECT_TRUE(bindWith(runtime, binder));
    EXPECT_TRUE(bindWith(runtime, binder));
    EXPECT_EQ(keys.runs.load(), 2);
}

TEST(LiveBinderTest, ACancelledBindingEndsWhileTheKeyIsStillLoading) {
    TaskRuntime runtime(2);
    std::promise<void> unblock;
    auto unblocked = unblock.get_future().share();
    std::atomic<int> runs{0};
    const auto binder = IrohSession::liveBinder(
        [&runs, unblocked]() -> Bytes {
            ++runs;
            unblocked.wait(); // a keyring that waits for the user
            return keyFrom(7);
        },
        loopback());

    auto outcome = std::make_shared<std::promise<EndpointPtr>>();
    auto bound = outcome->get_future();
    auto task = spawnTask(runtime.executor(), [&binder, outcome](TaskHandle) -> asio::awaitable<void> {
        return settleInto<EndpointPtr>([&binder]() { return binder(RelayConfiguration::disabled()); },
                                       outcome);
    });
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 1; }));
    task.cancel();
    ASSERT_EQ(bound.wait_for(5s), std::future_status::ready) << "the binding waited for the key load";
    try {
        bound.get();
        ADD_FAILURE() << "a cancelled binding returned an endpoint";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }

    // The load finishes on its own; its key serves the next binding.
    unblock.set_value();
    EXPECT_TRUE(bindWith(runtime, binder));
    EXPECT_EQ(runs.load(), 1);
}

// A sleep for the device's retry waits that lasts until the test opens it: the device dials
// again exactly when the test has its host back up.
asio::awaitable<void> waitUntilOpen(std::shared_ptr<std::atomic<bool>> open) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!open->load()) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

Sleep heldUntilOpen(std::shared_ptr<std::atomic<bool>> open) {
    return [open](std::chrono::nanoseconds) { return waitUntilOpen(open); };
}

// True once nothing is bound to the UDP port any more.
bool portIsFree(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    boost::system::error_code error;
    probe.open(asio::ip::udp::v4(), error);
    probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

std::uint16_t portOf(const IrohNodeAddress& address) {
    const auto& direct = address.directAddresses.at(0);
    return static_cast<std::uint16_t>(std::stoi(direct.substr(direct.rfind(':') + 1)));
}

bool hasReceived(const RecordingDelegate& events, QuorlinMessage::Kind kind, bool authenticated) {
    const auto received = events.received();
    return std::any_of(received.begin(), received.end(), [&](const Received& r) {
        return r.message.kind() == kind && r.authenticated == authenticated;
    });
}

struct LiveHost {
    LiveHost(TaskRuntime& runtime, const Keys& keys, IrohSession::EndpointBinder binder, bool approved) {
        session =
            IrohSession::create(Role::host, RelayConfiguration::disabled(), std::move(binder), std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, runtime.executor());
        events->attachTo(*session, events);
        if (approved)
            session->setApprovedPeer(keys.hostCipher);
        session->start();
    }

    IrohNodeAddress address() const {
        EXPECT_TRUE(waitUntil([&] { return !events->addresses().empty(); }));
        return events->addresses().at(0);
    }

    std::shared_ptr<IrohSession> session;
    std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
};

// A host key of its own per test run, whose usual port nothing holds now: test runs side by side
// must not meet on one port.
Bytes hostKeyWithFreeUsualPort() {
    for (;;) {
        auto key = secureRandom::bytes(32);
        if (portIsFree(LiveIrohEndpoint::usualPort(key)))
            return key;
    }
}

TEST(LiveSessionTest, HostAndDevicePairTalkSealedAndReconnectAfterTheHostRestarts) {
    TaskRuntime runtime(3);
    Keys keys;
    const auto hostKey = hostKeyWithFreeUsualPort();
    const auto hostKeySource = [hostKey] { return hostKey; };
    auto host =
        std::make_unique<LiveHost>(runtime, keys, IrohSession::liveBinder(hostKeySource, loopback()), false);
    const auto hostAddress = host->address();
    EXPECT_FALSE(hostAddress.relayURL.has_value());
    EXPECT_EQ(portOf(hostAddress), LiveIrohEndpoint::usualPort(hostKey));
    EXPECT_FALSE(host->session->diagnosticSnapshot().endpointPortChanged);

    auto retryOpen = std::make_shared<std::atomic<bool>>(false);
    const auto deviceBinder = IrohSession::liveBinder([] { return keyFrom(12); }, loopback());
    IrohSession::EndpointProvider deviceProvider = [deviceBinder]() {
        return deviceBinder(RelayConfiguration::disabled());
    };
    auto device = IrohSession::create(Role::client, hostAddress, keys.deviceCipher,
                                      ConfiguredRelayPosture::directOnly, std::nullopt, systemClock(),
                                      heldUntilOpen(retryOpen), deviceProvider, runtime.executor());
    auto deviceEvents = std::make_shared<RecordingDelegate>();
    deviceEvents->attachTo(*device, deviceEvents);
    device->start();
    ASSERT_TRUE(waitUntil([&] {
        return host->session->state() == TransportState::connected() &&
               device->state() == TransportState::connected();
    }));

    // Pairing: a plain request, the sealed approval on its stream, then sealed ping and pong.
    device->send(keys.pairingRequest());
    ASSERT_TRUE(waitUntil([&] { return host->events->received().size() == 1; }));
    const auto request = host->events->received()[0];
    EXPECT_EQ(request.message, keys.pairingRequest());
    EXPECT_FALSE(request.authenticated);
    host->session->setApprovedPeer(keys.hostCipher);
    host->session->send(keys.approval(true), {request.origin.stream}, true);
    ASSERT_TRUE(
        waitUntil([&] { return hasReceived(*deviceEvents, QuorlinMessage::Kind::pairingResponse, true); }));
    device->send(QuorlinMessage::ping());
    // The proof is reported before the message that carried it is handed on.
    ASSERT_TRUE(waitUntil([&] {
        return host->events->provenCount() == 1 &&
               hasReceived(*host->events, QuorlinMessage::Kind::ping, true);
    }));
    host->session->send(QuorlinMessage::pong());
    ASSERT_TRUE(waitUntil([&] { return hasReceived(*deviceEvents, QuorlinMessage::Kind::pong, true); }));

    // Both ends learnt their direct path from the live stream.
    for (const auto* events : {host->events.get(), deviceEvents.get()}) {
        const auto snapshots = events->snapshots();
        EXPECT_TRUE(std::any_of(snapshots.begin(), snapshots.end(), [](const TransportDiagnosticSnapshot& s) {
            return s.selectedPath == SelectedTransportPath::direct &&
                   s.selectedPathRTTMilliseconds.has_value();
        }));
    }

    // The host's endpoint goes away: the device notices and waits to dial again.
    std::weak_ptr<IrohSession> oldHost = host->session;
    host->session->stop();
    host.reset();
    ASSERT_TRUE(waitUntil([&] {
        const auto s = device->diagnosticSnapshot();
        return s.phase == TransportDiagnosticPhase::reconnecting &&
               s.failureCode == TransportFailureCode::transportInterruption &&
               device->state() == TransportState::connecting();
    }));

    // The host comes back with the same key, already knowing the device, and binds the port it
    // had: the address the device kept reaches it.
    ASSERT_TRUE(waitUntil([&] { return oldHost.expired() && portIsFree(portOf(hostAddress)); }));
    host =
        std::make_unique<LiveHost>(runtime, keys, IrohSession::liveBinder(hostKeySource, loopback()), true);
    EXPECT_EQ(host->address(), hostAddress);
    retryOpen->store(true);
    ASSERT_TRUE(waitUntil([&] {
        return host->session->state() == TransportState::connected() &&
               device->state() == TransportState::connected();
    }));

    deviceEvents->clear();
    device->send(QuorlinMessage::ping());
    ASSERT_TRUE(waitUntil([&] { return host->events->provenCount() == 1; }));
    host->session->send(QuorlinMessage::pong());
    ASSERT_TRUE(waitUntil([&] { return hasReceived(*deviceEvents, QuorlinMessage::Kind::pong, true); }));

    host->session->stop();
    device->stop();
    EXPECT_FALSE(host->events->calledUnderLock());
    EXPECT_FALSE(deviceEvents->calledUnderLock());
    std::weak_ptr<IrohSession> hostLeft = host->session;
    std::weak_ptr<IrohSession> deviceLeft = device;
    host.reset();
    device.reset();
    EXPECT_TRUE(waitUntil([&] { return hostLeft.expired() && deviceLeft.expired(); }));
}

} // namespace

namespace {

TEST(LiveSessionTest, AHostWhoseUsualPortIsTakenBindsAnotherAndSaysSo) {
    TaskRuntime runtime(2);
    Keys keys;
    const auto hostKey = hostKeyWithFreeUsualPort();
    const auto usual = LiveIrohEndpoint::usualPort(hostKey);
    asio::io_context io;
    asio::ip::udp::socket squatter(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), usual));

    LiveHost host(runtime, keys, IrohSession::liveBinder([hostKey] { return hostKey; }, loopback()), false);
    const auto address = host.address();
    EXPECT_NE(portOf(address), usual);
    const auto snapshot = host.session->diagnosticSnapshot();
    EXPECT_TRUE(snapshot.endpointPortChanged);
    EXPECT_EQ(snapshot.phase, TransportDiagnosticPhase::pairingApproval);
    EXPECT_EQ(snapshot.toJson().at("endpointPortChanged"), Json(true));

    // Told to take any port, an endpoint does not count that as a change.
    LiveEndpointOptions anyPort = loopback();
    anyPort.keepPortAcrossRestarts = false;
    LiveHost other(runtime, keys, IrohSession::liveBinder([] { return keyFrom(40); }, anyPort), false);
    other.address();
    EXPECT_FALSE(other.session->diagnosticSnapshot().endpointPortChanged);
    // The runtime must outlive the sessions' tasks.
    host.session->stop();
    other.session->stop();
    std::weak_ptr<IrohSession> hostLeft = host.session;
    std::weak_ptr<IrohSession> otherLeft = other.session;
    host.session.reset();
    other.session.reset();
    EXPECT_TRUE(waitUntil([&] { return hostLeft.expired() && otherLeft.expired(); }));
}

// Messages go from one session to the other and back while the thread that runs the sessions'
// tasks is held: the sender's thread gives each frame to its stream, and the receiving end reads
// and hands it to its delegate on the transport's own thread, with no task of the session's
// executor in between.
TEST(LiveSessionTest, MessagesPassBothWaysWhileTheSessionsTaskThreadIsHeld) {
    TaskRuntime runtime(1);
    Keys keys;
    LiveHost host(runtime, keys, IrohSession::liveBinder([] { return keyFrom(41); }, loopback()), false);
    const auto deviceBinder = IrohSession::liveBinder([] { return keyFrom(42); }, loopback());
    auto device = IrohSession::create(
        Role::client, host.address(), keys.deviceCipher, ConfiguredRelayPosture::directOnly, std::nullopt,
        systemClock(), systemSleep(),
        [deviceBinder]() { return deviceBinder(RelayConfiguration::disabled()); }, runtime.executor());
    auto deviceEvents = std::make_shared<RecordingDelegate>();
    deviceEvents->attachTo(*device, deviceEvents);
    device->start();
    ASSERT_TRUE(waitUntil([&] {
        return host.session->state() == TransportState::connected() &&
               device->state() == TransportState::connected();
    }));

    std::promise<void> release;
    std::promise<void> heldPromise;
    auto held = heldPromise.get_future();
    asio::post(runtime.executor(), [&heldPromise, released = release.get_future()] {
        heldPromise.set_value();
        released.wait();
    });
    held.wait();
    device->send(keys.pairingRequest());
    const bool hostReceived = waitUntil([&] { return !host.events->received().empty(); }, 5s);
    bool deviceReceived = false;
    if (hostReceived) {
        host.session->setApprovedPeer(keys.hostCipher);
        host.session->send(keys.approval(true), {host.events->received()[0].origin.stream}, true);
        deviceReceived = waitUntil(
            [&] { return hasReceived(*deviceEvents, QuorlinMessage::Kind::pairingResponse, true); }, 5s);
    }
    release.set_value();
    EXPECT_TRUE(hostReceived) << "the host's read waited for the sessions' task thread";
    EXPECT_TRUE(deviceReceived) << "the device's read waited for the sessions' task thread";

    host.session->stop();
    device->stop();
    EXPECT_FALSE(host.events->calledUnderLock());
    EXPECT_FALSE(deviceEvents->calledUnderLock());
    std::weak_ptr<IrohSession> hostLeft = host.session;
    std::weak_ptr<IrohSession> deviceLeft = device;
    host.session.reset();
    device.reset();
    EXPECT_TRUE(waitUntil([&] { return hostLeft.expired() && deviceLeft.expired(); }));
}

} // namespace
