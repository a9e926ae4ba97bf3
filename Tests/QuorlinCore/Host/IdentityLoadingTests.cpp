// The engine made without waiting for the keychain: the pairing identity is read on a thread of
// its own while the keychain holds it up (as a keyring prompt does), the transport waits for it,
// and whatever the program does meanwhile (start, stop, reset, let go of the engine) neither
// blocks nor lets a late answer overrule it.

#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Coding/Json.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Crypto/KeychainBackingError.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace quorlin {
namespace {

using namespace std::chrono_literals;

// A keychain whose calls from other threads wait while the test keeps the gate closed, as a call
// does while the keyring shows its prompt; calls from the test's own thread (the engine's main
// executor) pass at once and are counted, since none should come from there. It can refuse
// lookups and writes, as a locked keyring or a dismissed prompt does, or fail as no keychain
// error does.
class GatedKeychain final : public KeychainBacking {
public:
    std::optional<Bytes> lookup(std::string_view service, std::string_view account) const override {
        pass();
        const std::lock_guard guard(mutex_);
        if (lookupFailure_ == Failure::keychain)
            throw KeychainBackingError(keychainStatus::locked);
        if (lookupFailure_ == Failure::memory)
            throw std::bad_alloc();
        return inner_.lookup(service, account);
    }
    void write(ByteView bytes, std::string_view service, std::string_view account) override {
        pass();
        const std::lock_guard guard(mutex_);
        if (refuseWrites_)
            throw KeychainBackingError(keychainStatus::failed);
        ++writes_;
        inner_.write(bytes, service, account);
    }
    void remove(std::string_view service, std::string_view account) override {
        pass();
        inner_.remove(service, account);
    }

    enum class Failure { none, keychain, memory };
    void failLookups(Failure failure) {
        const std::lock_guard guard(mutex_);
        lookupFailure_ = failure;
    }
    void refuseWrites(bool refuse) {
        const std::lock_guard guard(mutex_);
        refuseWrites_ = refuse;
    }
    int writes() const {
        const std::lock_guard guard(mutex_);
        return writes_;
    }
    int callsOnTestThread() const {
        const std::lock_guard guard(mutex_);
        return callsOnTestThread_;
    }
    // The identity the keychain holds now.
    std::optional<Uuid> storedID() const {
        const auto item = inner_.lookup("tests", PairingIdentityStore::account);
        if (!item)
            return std::nullopt;
        return *Uuid::parse(json::parse(asText(*item)).at("id").get<std::string>());
    }

    // The thread of the last call that came to the gate.
    std::thread::id reader() const {
        const std::lock_guard guard(mutex_);
        return reader_;
    }

    void open() { setOpen(true); }
    void close() { setOpen(false); }
    // Lets the one call held at the gate through, and keeps the gate closed for the next.
    void letOneThrough() {
        const std::lock_guard guard(mutex_);
        ++letThrough_;
        changed_.notify_all();
    }
    // Waits until a call is held at the gate.
    bool awaitHeldRead() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return waiting_ > 0; });
    }
    // Waits until the `count`th call since the start is held at the gate.
    bool awaitHeldCall(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this, count] { return arrived_ >= count && waiting_ > 0; });
    }
    // Waits until no call is held at the gate any more.
    bool awaitNoHeldRead() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return waiting_ == 0; });
    }

private:
    void pass() const {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == owner_) {
            ++callsOnTestThread_;
            return;
        }
        ++waiting_;
        ++arrived_;
        reader_ = std::this_thread::get_id();
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_ || letThrough_ > 0; });
        if (!open_)
            --letThrough_;
        --waiting_;
        changed_.notify_all();
    }
    void setOpen(bool open) {
        const std::lock_guard guard(mutex_);
        open_ = open;
        changed_.notify_all();
    }

    const std::thread::id owner_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waiting_ = 0;
    mutable int callsOnTestThread_ = 0;
    mutable std::thread::id reader_;
    bool open_ = true;
    mutable int letThrough_ = 0;
    mutable int arrived_ = 0;
    Failure lookupFailure_ = Failure::none;
    bool refuseWrites_ = false;
    int writes_ = 0;
    InMemoryKeychain inner_;
};

// The test's main executor, which also counts the work posted from one thread: the thread that
// read the keychain, whose answer the test waits for.
class WatchedExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override {
        {
            const std::lock_guard guard(mutex_);
            if (std::this_thread::get_id() == watched_)
                ++postsFromWatched_;
        }
        queue.post(std::move(work));
    }
    // Counts anew, from `thread`.
    void watch(std::thread::id thread) {
        const std::lock_guard guard(mutex_);
        watched_ = thread;
        postsFromWatched_ = 0;
    }
    int postsFromWatched() const {
        const std::lock_guard guard(mutex_);
        return postsFromWatched_;
    }

    ManualMainExecutor queue;

private:
    mutable std::mutex mutex_;
    std::thread::id watched_;
    int postsFromWatched_ = 0;
};

class IdentityLoading : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorlin-identity-XXXXXX";
        folder = ::mkdtemp(pattern);
        // The identity a previous run stored.
        stored = PairingIdentityStore(keychain, "tests").loadOrCreate("Studio");
        callsBefore = keychain->callsOnTestThread();
        keychain->close();
    }

    void TearDown() override {
        keychain->open();
        if (controller)
            controller->stop();
        controller.reset();
        main->queue.runAll();
        // The reading thread is nobody's to join; it is gone once no read waits.
        EXPECT_TRUE(keychain->awaitNoHeldRead());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::shared_ptr<HostController> make() {
        HostController::Environment environment;
        environment.main = main;
        environment.tasks = runtime.executor();
        environment.keyringActivity = [this](const std::function<void()>& work) {
            countActivity(+1);
            work();
            countActivity(-1);
        };
        return HostController::createLoadingIdentity(
            "Studio", std::make_shared<PairingIdentityStore>(keychain, "tests"),
            std::make_shared<HostSettingsStore>(folder / "hosts.json"), std::nullopt, binder, 10s,
            environment);
    }

    bool runUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            main->queue.runAll();
            if (condition())
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    void countActivity(int step) {
        const std::lock_guard guard(activityMutex);
        activity += step;
        activityHistory.push_back(activity);
    }
    std::vector<int> takeActivityHistory() {
        const std::lock_guard guard(activityMutex);
        return std::exchange(activityHistory, {});
    }
    int activityNow() {
        const std::lock_guard guard(activityMutex);
        return activity;
    }

    // The keyring's failure as the pairing section shows it: no code, the keyring's line.
    bool showsKeyringFailure() const {
        return !controller->pairingPayload() &&
               TransportFailureMapper::isEndpointKeyFailure(controller->transportDiagnostic()) &&
               controller->connectionState().which() == TransportState::Case::failed;
    }

    std::filesystem::path folder;
    std::shared_ptr<GatedKeychain> keychain = std::make_shared<GatedKeychain>();
    int callsBefore = 0;
    std::mutex activityMutex;
    int activity = 0;
    std::vector<int> activityHistory;
    PairingIdentityStore::Loaded stored{PairingIdentity(Uuid::random(), "Studio"), ""};
    TaskRuntime runtime{2};
    std::shared_ptr<WatchedExecutor> main = std::make_shared<WatchedExecutor>();
    std::atomic<int> bindings{0};
    std::mutex endpointsMutex;
    std::vector<LoopbackIrohEndpoint::Pair> endpoints;
    IrohSession::EndpointBinder binder =
        [this](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
        ++bindings;
        std::lock_guard guard(endpointsMutex);
        endpoints.push_back(LoopbackIrohEndpoint::pair("host", "device", std::nullopt));
        co_return endpoints.back().host;
    };
    std::shared_ptr<HostController> controller;
};

TEST_F(IdentityLoading, TheEngineStartsWhileTheKeychainHoldsTheReadAndBindsOnceTheStoredIdentityArrives) {
    controller = make();
    ASSERT_TRUE(keychain->awaitHeldRead());
    controller->start();
    main->queue.runAll();
    std::this_thread::sleep_for(50ms);
    main->queue.runAll();
    // No endpoint and no code from the stand-in identity.
    EXPECT_EQ(bindings.load(), 0);
    EXPECT_FALSE(controller->pairingPayload());
    // A retry meanwhile still waits for the identity, and starts no second transport after it.
    controller->restartPairing();
    main->queue.runAll();
    EXPECT_EQ(bindings.load(), 0);

    keychain->open();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_EQ(controller->pairingPayload()->hostID, stored.identity.id());
    EXPECT_EQ(controller->pairingPayload()->publicKey, stored.identity.publicKeyData());
    EXPECT_EQ(controller->pairingPayload()->sessionToken, stored.sessionToken);
    EXPECT_EQ(controller->identity().id(), stored.identity.id());
    EXPECT_EQ(bindings.load(), 1);
}

TEST_F(IdentityLoading, AnEngineStoppedOrLetGoBeforeTheIdentityArrivesBindsNothingAfterwards) {
    for (const bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "let go" : "stopped");
        auto engine = make();
        ASSERT_TRUE(keychain->awaitHeldRead());
        engine->start();
        main->queue.runAll();
        engine->stop();
        std::weak_ptr<HostController> weak = engine;
        if (letGo)
            engine.reset();
        main->watch(keychain->reader());
        keychain->open();
        // The answer is posted and finds the engine stopped, or gone.
        ASSERT_TRUE(runUntil([&] { return main->postsFromWatched() == 1; }));
        main->queue.runAll();
        EXPECT_EQ(weak.expired(), letGo);
        EXPECT_EQ(bindings.load(), 0);
        if (engine) {
            EXPECT_FALSE(engine->pairingPayload());
        }
        keychain = std::make_shared<GatedKeychain>();
        keychain->close();
    }
}

// A keyring that could not be read (locked, its unlock prompt dismissed) says nothing about the
// item: the stored identity is left alone, no code is shown, and Retry reads again.
TEST_F(IdentityLoading, ARefusedReadWritesNothingShowsNoCodeAndRetryBringsTheStoredIdentityBack) {
    for (const auto failure : {GatedKeychain::Failure::keychain, GatedKeychain::Failure::memory}) {
        SCOPED_TRACE(failure == GatedKeychain::Failure::keychain ? "locked" : "out of memory");
        keychain->failLookups(failure);
        const int writesBefore = keychain->writes();
        controller = make();
        controller->start();
        keychain->open();
        ASSERT_TRUE(runUntil([&] { return showsKeyringFailure(); }));
        keychain->close();
        EXPECT_EQ(keychain->writes(), writesBefore);
        EXPECT_EQ(keychain->storedID(), stored.identity.id());
        EXPECT_EQ(bindings.load(), 0);

        // Retry while the keyring still refuses: the same line again, from a new attempt.
        const auto firstAttempt = controller->transportDiagnostic().attemptID;
        controller->restartPairing();
        ASSERT_TRUE(keychain->awaitHeldRead());
        keychain->open();
        ASSERT_TRUE(runUntil([&] {
            return showsKeyringFailure() && controller->transportDiagnostic().attemptID != firstAttempt;
        }));

        // The user unlocks the keyring and presses Retry: the stored identity comes back.
        keychain->failLookups(GatedKeychain::Failure::none);
        controller->restartPairing();
        ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
        EXPECT_EQ(controller->pairingPayload()->hostID, stored.identity.id());
        EXPECT_EQ(controller->pairingPayload()->sessionToken, stored.sessionToken);
        EXPECT_EQ(keychain->writes(), writesBefore);
        EXPECT_EQ(bindings.load(), 1);
        controller->stop();
        bindings = 0;
        keychain->close();
    }
}

// On a new account the first write makes the keyring ask for a new keyring's password. A
// dismissal is the answer for the whole start: the line with Retry, without asking again for the
// endpoint key, and never a code for an identity that is not stored.
TEST_F(IdentityLoading, ARefusedFirstWriteShowsTheLineAndNoCodeAndAsksNothingMore) {
    keychain = std::make_shared<GatedKeychain>();
    keychain->refuseWrites(true);
    controller = make();
    controller->start();
    ASSERT_TRUE(runUntil([&] { return showsKeyringFailure(); }));
    main->queue.runAll();
    EXPECT_EQ(keychain->storedID(), std::nullopt);
    // The endpoint, which would ask the keyring for its key, is never bound.
    EXPECT_EQ(bindings.load(), 0);

    // Answered at the Retry: the code shown is the identity now stored.
    keychain->refuseWrites(false);
    controller->restartPairing();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_EQ(keychain->storedID(), controller->pairingPayload()->hostID);
    EXPECT_EQ(bindings.load(), 1);
}

// Reset pairing while the load's write waits on a prompt: the reset runs after it, on the same
// keyring thread, so the keyring ends up holding the identity the engine uses. Nothing of it
// runs on the main thread, which meanwhile shows no code and counts the keyring as busy.
TEST_F(IdentityLoading, AResetWhileTheLoadIsHeldRunsAfterItOffTheMainThreadAndLeavesTheEngineIdentityStored) {
    for (const bool firstRun : {true, false}) {
        SCOPED_TRACE(firstRun ? "first run" : "refused read");
        keychain = std::make_shared<GatedKeychain>();
        callsBefore = 0;
        if (!firstRun) {
            PairingIdentityStore(keychain, "tests").loadOrCreate("Studio");
            callsBefore = keychain->callsOnTestThread();
            keychain->failLookups(GatedKeychain::Failure::keychain);
        }
        const auto before = keychain->storedID();
        keychain->close();
        controller = make();
        controller->start();
        ASSERT_TRUE(keychain->awaitHeldRead());
        if (firstRun) {
            // Let the lookup through; the write, the minted identity's, is held next.
            const auto lookupThread = keychain->reader();
            keychain->letOneThrough();
            ASSERT_TRUE(keychain->awaitHeldCall(2));
            EXPECT_EQ(keychain->reader(), lookupThread);
        }
        controller->resetPairing();
        main->queue.runAll();
        EXPECT_FALSE(controller->pairingPayload());
        EXPECT_GT(activityNow(), 0);
        EXPECT_EQ(keychain->callsOnTestThread(), callsBefore);

        keychain->open();
        ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
        EXPECT_TRUE(keychain->awaitNoHeldRead());
        main->queue.runAll();
        EXPECT_EQ(keychain->storedID(), controller->identity().id());
        EXPECT_EQ(controller->pairingPayload()->hostID, controller->identity().id());
        EXPECT_NE(controller->identity().id(), before.value_or(Uuid::random()));
        EXPECT_EQ(keychain->callsOnTestThread(), callsBefore);
        EXPECT_EQ(bindings.load(), 1);
        controller->stop();
        bindings = 0;
    }
}

// A load that mints (lookup, then write) and a reset (remove, then write) each count as one
// keyring activity from the first call to the last, with no gap between the calls.
TEST_F(IdentityLoading, EachLoadAndResetCountsAsOneKeyringActivity) {
    keychain = std::make_shared<GatedKeychain>();
    controller = make();
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_TRUE(keychain->awaitNoHeldRead());
    EXPECT_EQ(keychain->writes(), 1);
    EXPECT_EQ(takeActivityHistory(), (std::vector<int>{1, 0}));

    const auto first = controller->identity().id();
    controller->resetPairing();
    ASSERT_TRUE(runUntil([&] { return controller->identity().id() != first; }));
    EXPECT_EQ(keychain->writes(), 2);
    EXPECT_EQ(takeActivityHistory(), (std::vector<int>{1, 0}));
}

// Cancel while the identity is still being read: the identity, when it comes, starts nothing.
TEST_F(IdentityLoading, ACancelWhileTheIdentityLoadsHolds) {
    controller = make();
    ASSERT_TRUE(keychain->awaitHeldRead());
    controller->start();
    main->queue.runAll();
    controller->cancelConnectionAttempt();
    main->watch(keychain->reader());
    keychain->open();
    ASSERT_TRUE(runUntil([&] { return main->postsFromWatched() == 1; }));
    main->queue.runAll();
    EXPECT_EQ(controller->identity().id(), stored.identity.id());
    EXPECT_EQ(bindings.load(), 0);
    EXPECT_FALSE(controller->pairingPayload());
    EXPECT_EQ(controller->connectionState(), TransportState::disconnected());

    // Retry afterwards starts the transport with the identity that came.
    controller->restartPairing();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_EQ(controller->pairingPayload()->hostID, stored.identity.id());
}

// Reset pairing while the keyring asks: the session stopped for it does not show its end (a
// cancel the user never asked for) while the new identity is awaited; the endpoint shows as being
// prepared, as at the start, until the code comes.
TEST_F(IdentityLoading, WhileAResetWaitsOnTheKeyringTheEndpointShowsAsBeingPrepared) {
    keychain->open();
    controller = make();
    controller->start();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto before = controller->identity().id();

    keychain->close();
    controller->resetPairing();
    ASSERT_TRUE(keychain->awaitHeldRead());
    // The stopped session's reports come through the main executor; none may show meanwhile.
    std::vector<std::string> shown;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
        main->queue.runAll();
        const auto& diagnostic = controller->transportDiagnostic();
        if (diagnostic.phase != TransportDiagnosticPhase::endpointBind ||
            controller->connectionState() != TransportState::disconnected())
            shown.push_back(std::string(rawValue(diagnostic.phase)));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(shown.empty()) << "shown while the reset waits: " << shown.front();
    EXPECT_FALSE(controller->pairingPayload());

    keychain->open();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    EXPECT_NE(controller->identity().id(), before);
    EXPECT_EQ(bindings.load(), 2);
}

} // namespace
} // namespace quorlin
