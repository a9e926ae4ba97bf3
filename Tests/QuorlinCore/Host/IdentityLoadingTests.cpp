// The engine made without waiting for the keychain: the pairing identity is read on a thread of
// its own while the keychain holds it up (as a keyring prompt does), the transport waits for it,
// and whatever the program does meanwhile (start, stop, reset, let go of the engine) neither
// blocks nor lets a late answer overrule it.

#include "QuorlinCore/Async/ManualMainExecutor.hpp"
#include "QuorlinCore/Async/TaskRuntime.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Transport/LoopbackIrohEndpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quorlin {
namespace {

using namespace std::chrono_literals;

// A keychain whose reads wait while the test keeps the gate closed, as a read does while the
// keyring shows its prompt. Writes and deletes pass at once.
class GatedKeychain final : public KeychainBacking {
public:
    std::optional<Bytes> lookup(std::string_view service, std::string_view account) const override {
        std::unique_lock lock(mutex_);
        ++waitingReads_;
        reader_ = std::this_thread::get_id();
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waitingReads_;
        return inner_.lookup(service, account);
    }
    void write(ByteView bytes, std::string_view service, std::string_view account) override {
        inner_.write(bytes, service, account);
    }
    void remove(std::string_view service, std::string_view account) override {
        inner_.remove(service, account);
    }

    // The thread of the last read that came to the gate.
    std::thread::id reader() const {
        const std::lock_guard guard(mutex_);
        return reader_;
    }

    void open() { setOpen(true); }
    void close() { setOpen(false); }
    // Waits until a read is held at the gate.
    bool awaitHeldRead() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return waitingReads_ > 0; });
    }
    // Waits until no read is held at the gate any more.
    bool awaitNoHeldRead() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return waitingReads_ == 0; });
    }

private:
    void setOpen(bool open) {
        const std::lock_guard guard(mutex_);
        open_ = open;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waitingReads_ = 0;
    mutable std::thread::id reader_;
    bool open_ = true;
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

    std::filesystem::path folder;
    std::shared_ptr<GatedKeychain> keychain = std::make_shared<GatedKeychain>();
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

TEST_F(IdentityLoading, AResetBeforeTheIdentityArrivesKeepsTheNewIdentity) {
    controller = make();
    ASSERT_TRUE(keychain->awaitHeldRead());
    controller->start();
    main->queue.runAll();
    controller->resetPairing();
    ASSERT_TRUE(runUntil([&] { return controller->pairingPayload().has_value(); }));
    const auto fresh = controller->pairingPayload()->hostID;
    EXPECT_NE(fresh, stored.identity.id());

    // The stored identity the read then returns is the one the reset replaced.
    main->watch(keychain->reader());
    keychain->open();
    ASSERT_TRUE(runUntil([&] { return main->postsFromWatched() == 1; }));
    main->queue.runAll();
    EXPECT_EQ(controller->identity().id(), fresh);
    ASSERT_TRUE(controller->pairingPayload());
    EXPECT_EQ(controller->pairingPayload()->hostID, fresh);
    EXPECT_EQ(bindings.load(), 1);
}

} // namespace
} // namespace quorlin
