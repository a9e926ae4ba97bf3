// Host and client sessions on a real multi-threaded task runtime: the same pairing road with
// true concurrency, for the thread sanitizer's sake, and stops that race with the work.

#include "SessionTestSupport.hpp"

#include "QuorlinCore/Async/TaskRuntime.hpp"

#include <algorithm>
#include <thread>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;
using Role = IrohSession::Role;

namespace {

// Polls every millisecond and returns false only once the limit has passed with the condition
// still false. The condition is tested before the deadline each time, so one that turns true on
// the last poll still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct ThreadedPair {
    // Members are initialized before this body runs, so the clock, keys, endpoints and recorders
    // all exist when the sessions are created from them.
    explicit ThreadedPair(TaskRuntime& runtime) {
        host = IrohSession::create(Role::host, std::nullopt, std::nullopt, ConfiguredRelayPosture::directOnly,
                                   std::nullopt, clock.clock(), clock.sleep(), provide(endpoints.host),
                                   runtime.executor());
        hostEvents->attachTo(*host, hostEvents);
        client =
            IrohSession::create(Role::client, IrohNodeAddress{"host", std::nullopt, {}}, keys.deviceCipher,
                                ConfiguredRelayPosture::directOnly, std::nullopt, clock.clock(),
                                clock.sleep(), provide(endpoints.client), runtime.executor());
        clientEvents->attachTo(*client, clientEvents);
    }

    VirtualClock clock;
    Keys keys;
    LoopbackIrohEndpoint::Pair endpoints = LoopbackIrohEndpoint::pair("host", "client", std::nullopt);
    std::shared_ptr<IrohSession> host;
    std::shared_ptr<IrohSession> client;
    std::shared_ptr<RecordingDelegate> hostEvents = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> clientEvents = std::make_shared<RecordingDelegate>();
};

} // namespace

TEST(ThreadedSessionTest, PairingAndTrafficBothWaysOnAThreadPool) {
    // Session tasks run on this runtime's threads rather than a driven IoDriver, so the test can
    // only poll for outcomes with waitUntil.
    TaskRuntime runtime(3);
    ThreadedPair pair(runtime);
    auto& keys = pair.keys;
    auto& host = pair.host;
    auto& client = pair.client;
    auto& hostEvents = pair.hostEvents;
    auto& clientEvents = pair.clientEvents;

    host->start();
    // The client starts only once the host has reported an address, so its dial comes after the
    // host's endpoint is up.
    ASSERT_TRUE(waitUntil([&] { return !hostEvents->addresses().empty(); }));
    client->start();
    ASSERT_TRUE(waitUntil([&] {
        return host->state() == TransportState::connected() && client->state() == TransportState::connected();
    }));

    client->send(keys.pairingRequest());
    ASSERT_TRUE(waitUntil([&] { return hostEvents->received().size() == 1; }));
    const auto stream = hostEvents->received()[0].origin.stream;
    // The key is set before the sealed sends (third argument true), which go to the stream the
    // request arrived on.
    host->setApprovedPeer(keys.hostCipher);
    host->send(keys.approval(true), {stream}, true);
    host->send(keys.deviceApproval(true), {stream}, true);
    ASSERT_TRUE(waitUntil([&] { return clientEvents->received().size() == 2; }));
    client->send(QuorlinMessage::ping());
    // The client's first message after approval proves the stream; until provenCount is 1 the
    // host's sends with no stream named have nowhere to go.
    ASSERT_TRUE(waitUntil([&] { return hostEvents->provenCount() == 1; }));

    // Both directions at once, from two threads besides the pool's.
    constexpr int count = 200;
    std::vector<QuorlinMessage> outputs;
    for (int i = 0; i < count; ++i) {
        outputs.push_back(
            QuorlinMessage::terminalFrame({Uuid::random(), toBytes("out " + std::to_string(i))}));
    }
    std::thread hostWriter([&] {
        for (const auto& message : outputs)
            host->send(message);
    });
    std::thread clientWriter([&] {
        for (int i = 0; i < count; ++i)
            client->send(QuorlinMessage::terminalResize({Uuid::random(), i, 24}));
    });
    hostWriter.join();
    clientWriter.join();
    // Each side already holds two messages from pairing: the client has both approvals, and the
    // host has the request and the ping. So each side must reach 2 + 200 = 202.
    ASSERT_TRUE(waitUntil([&] { return clientEvents->received().size() == 2 + count; }));
    ASSERT_TRUE(waitUntil([&] { return hostEvents->received().size() == 2 + count; }));

    const auto received = clientEvents->received();
    // Only the host's frames are checked in order, from index 2, since one thread sent them in
    // vector order; the client's resizes are only counted.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(received[2 + i].message, outputs[i]) << i;

    host->stop();
    client->stop();
    EXPECT_FALSE(hostEvents->calledUnderLock());
    EXPECT_FALSE(clientEvents->calledUnderLock());

    // Stopped sessions end their tasks on the pool's threads; once they have, nothing holds them.
    std::weak_ptr<IrohSession> hostLeft = host;
    std::weak_ptr<IrohSession> clientLeft = client;
    host.reset();
    client.reset();
    EXPECT_TRUE(waitUntil([&] { return hostLeft.expired() && clientLeft.expired(); }));
}

TEST(ThreadedSessionTest, StopsRacingWithBindAcceptDialAndTrafficLeaveNothingRunning) {
    std::vector<std::weak_ptr<IrohSession>> sessions;
    {
        TaskRuntime runtime(3);
        // On odd rounds the client gets up to 200 ms to connect and sends a request before the
        // stops. On even rounds the stops land during bind, accept or dial.
        for (int round = 0; round < 40; ++round) {
            ThreadedPair pair(runtime);
            pair.host->start();
            pair.client->start();
            if (round % 2 == 1) {
                waitUntil([&] { return pair.client->state() == TransportState::connected(); }, 200ms);
                // The send may throw if the client is not connected yet; that outcome belongs to
                // the race and is ignored.
                try {
                    pair.client->send(pair.keys.pairingRequest());
                } catch (const std::exception&) {
                }
            }
            // The client is stopped on a second thread while this one stops the host, so both
            // stops run against each other and against the sessions' tasks.
            std::thread stopper([&] { pair.client->stop(); });
            pair.host->stop();
            stopper.join();
            EXPECT_EQ(pair.host->state(), TransportState::disconnected());
            EXPECT_FALSE(pair.hostEvents->calledUnderLock());
            EXPECT_FALSE(pair.clientEvents->calledUnderLock());
            // The pair goes out of scope each round; these weak handles remain to show whether
            // anything still owns the sessions, and they are checked while the runtime still
            // exists.
            sessions.push_back(pair.host);
            sessions.push_back(pair.client);
        }
        // Every task ends once stopped; then nothing holds a session any more.
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(sessions.begin(), sessions.end(),
                               [](const auto& weak) { return weak.expired(); });
        }));
    }
}

TEST(ThreadedSessionTest, ReportsReachTheOwnerOneAtATimeInTheOrderTheyWereMade) {
    TaskRuntime runtime(2);
    auto endpoints = LoopbackIrohEndpoint::pair("host", "client", std::nullopt);
    auto host =
        IrohSession::create(Role::host, std::nullopt, std::nullopt, ConfiguredRelayPosture::directOnly,
                            std::nullopt, systemClock(), {}, provide(endpoints.host), runtime.executor());
    std::mutex mutex;
    TransportDiagnosticPhase lastSeen = TransportDiagnosticPhase::endpointBind;
    // inside counts callbacks in progress; any moment with two at once sets overlapped, which must
    // stay false for the whole test.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    host->setOnDiagnostic([&](const TransportDiagnosticSnapshot& snapshot) {
        if (++inside > 1)
            overlapped = true;
        std::this_thread::sleep_for(20us); // long enough for the writers to meet
        {
            std::lock_guard guard(mutex);
            lastSeen = snapshot.phase;
        }
        --inside;
    });

    // Threads rewrite the phase at once; whatever the interleaving, the owner ends on what the
    // session holds.
    for (int round = 0; round < 100; ++round) {
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    // Each thread alternates the two marks by the parity of i + t, and
                    // neighbouring threads start on opposite ones: thread 0 begins with
                    // markPairingApproval, thread 1 with markEncryptedSessionReady.
                    if ((i + t) % 2 == 0)
                        host->markPairingApproval();
                    else
                        host->markEncryptedSessionReady();
                }
            });
        }
        for (auto& writer : writers)
            writer.join();
        std::lock_guard guard(mutex);
        // Under the mutex, the last report delivered must name the phase the session holds now, so
        // no report may reach the owner after a later one.
        ASSERT_EQ(lastSeen, host->diagnosticSnapshot().phase) << "round " << round;
    }
    EXPECT_FALSE(overlapped.load());
    host->setOnDiagnostic({}); // it refers to this body's locals
}
