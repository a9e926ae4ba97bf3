/*
 * Tests how endpoint secret keys are loaded. IrohIdentity::loadOrCreateSecretKey reads a role's
 * item through injected keychain read and add operations. It creates and adds a 32-byte key only
 * when the read reports the item missing. Refusals and items of the wrong length become
 * IrohIdentityError. FirstLoadedSecretKey wraps a loader: it keeps the first successful result,
 * tries failed loads again at the next call and lets simultaneous first calls share one load. Its
 * optional second callback receives each caller's work as a function to run, so a test can see how
 * many callers are inside it.
 */
#include "QuorlinCore/Crypto/FirstLoadedSecretKey.hpp"
#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Crypto/IrohIdentity.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorlin {
namespace {

// The endpoint key's keychain over a map in memory, with statuses to inject and a count of adds.
struct FakeKeychain {
    // Backs both operations; tests also read it directly with the service text to check what was
    // stored.
    InMemoryKeychain items;
    // Any status other than success makes read report that status with no bytes, before the map is
    // looked at.
    std::int32_t readStatus = keychainStatus::success;
    // Add counts every attempt but writes the key only when this is success, and returns the
    // status either way.
    std::int32_t addStatus = keychainStatus::success;
    // Counts add calls, refused ones included, so a test can tell a read from a create.
    int adds = 0;

    // The lambdas capture this, so the FakeKeychain must outlive the returned operations. Status
    // changes made later affect operations already handed out, and the retry test relies on that.
    IrohIdentity::Keychain operations() {
        IrohIdentity::Keychain keychain;
        keychain.read = [this](std::string_view account) {
            if (readStatus != keychainStatus::success) {
                return IrohIdentity::Keychain::ReadResult{readStatus, std::nullopt};
            }
            auto bytes = items.read(IrohIdentity::service, account);
            // An absent item is reported as itemNotFound, which is the case in which the loader
            // creates a key.
            if (!bytes) {
                return IrohIdentity::Keychain::ReadResult{keychainStatus::itemNotFound, std::nullopt};
            }
            return IrohIdentity::Keychain::ReadResult{keychainStatus::success, std::move(bytes)};
        };
        keychain.add = [this](ByteView key, std::string_view account) {
            ++adds;
            if (addStatus == keychainStatus::success) {
                items.write(key, IrohIdentity::service, account);
            }
            return addStatus;
        };
        return keychain;
    }
};

// The first call finds nothing and adds one key; the second reads that key back, so adds stays at
// 1.
TEST(IrohIdentity, CreatesTheKeyOnceAndThenReadsIt) {
    FakeKeychain keychain;
    const Bytes first = IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, keychain.operations());
    ASSERT_EQ(first.size(), 32u);
    // The item is stored under the identity's service with the role's raw account text.
    EXPECT_EQ(keychain.items.read("com.ruvo.quorlin.iroh", "host"), first);
    EXPECT_EQ(keychain.adds, 1);

    const Bytes again = IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, keychain.operations());
    EXPECT_EQ(again, first);
    EXPECT_EQ(keychain.adds, 1);
}

TEST(IrohIdentity, HostAndClientKeysAreIndependent) {
    FakeKeychain keychain;
    const Bytes host = IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, keychain.operations());
    const Bytes client =
        IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::client, keychain.operations());
    // Each role has its own account, so creating the client key neither reuses nor replaces the
    // host key.
    EXPECT_NE(host, client);
    EXPECT_EQ(keychain.items.read("com.ruvo.quorlin.iroh", "client"), client);
    EXPECT_EQ(IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, keychain.operations()), host);
}

TEST(IrohIdentity, AnItemOfAnotherLengthIsUnusableAndLeftInPlace) {
    // Lengths 0, 16, 31 and 33 lie on both sides of 32. Each gives storedKeyUnusable, leaves the
    // item as stored and adds no replacement.
    for (const std::size_t length : {0u, 16u, 31u, 33u}) {
        FakeKeychain keychain;
        const Bytes stored(length, 0xAB);
        keychain.items.write(stored, "com.ruvo.quorlin.iroh", "host");
        try {
            IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, keychain.operations());
            ADD_FAILURE() << "a " << length << "-byte item was accepted";
        } catch (const IrohIdentityError& error) {
            EXPECT_EQ(error, IrohIdentityError::storedKeyUnusable()) << length;
        }
        EXPECT_EQ(keychain.items.read("com.ruvo.quorlin.iroh", "host"), stored);
        EXPECT_EQ(keychain.adds, 0);
    }
}

// A refused read reports its own status and never reaches add; a refused add reports the add's
// status and leaves no item behind.
TEST(IrohIdentity, KeychainRefusalsCarryTheirStatusAndWriteNothing) {
    FakeKeychain locked;
    locked.readStatus = keychainStatus::locked;
    try {
        IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, locked.operations());
        ADD_FAILURE() << "a refused read gave a key";
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error, IrohIdentityError::keychain(keychainStatus::locked));
    }
    EXPECT_EQ(locked.adds, 0);

    FakeKeychain refusingAdd;
    refusingAdd.addStatus = -61;
    try {
        IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::client, refusingAdd.operations());
        ADD_FAILURE() << "a refused add gave a key";
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error.which(), IrohIdentityError::Case::keychain);
        // The error must carry this exact value back through status().
        EXPECT_EQ(error.status(), -61);
    }
    EXPECT_EQ(refusingAdd.items.read("com.ruvo.quorlin.iroh", "client"), std::nullopt);
}

TEST(IrohIdentity, NewKeysAre32FreshBytes) {
    std::set<std::string> seen;
    // All 64 keys must differ; emplace returns false as second on a repeat, which fails the check.
    for (int i = 0; i < 64; ++i) {
        const Bytes key = IrohIdentity::newSecretKey();
        ASSERT_EQ(key.size(), 32u);
        EXPECT_TRUE(seen.emplace(asText(key)).second);
    }
}

TEST(IrohIdentity, RolesReadFromTheirAccountTextOnly) {
    // Parsing is exact and case-sensitive: only host and client map to roles, so Host and the
    // empty text give nullopt.
    EXPECT_EQ(fromRawValue<IrohIdentity::Role>("host"), IrohIdentity::Role::host);
    EXPECT_EQ(fromRawValue<IrohIdentity::Role>("client"), IrohIdentity::Role::client);
    EXPECT_EQ(fromRawValue<IrohIdentity::Role>("Host"), std::nullopt);
    EXPECT_EQ(fromRawValue<IrohIdentity::Role>(""), std::nullopt);
}

TEST(FirstLoadedSecretKey, LoadsOnceAfterSuccess) {
    int loads = 0;
    // The loader runs once; later calls return the stored bytes without calling it.
    FirstLoadedSecretKey key([&] {
        ++loads;
        return Bytes(32, 0x11);
    });
    EXPECT_EQ(key.value(), Bytes(32, 0x11));
    EXPECT_EQ(key.value(), Bytes(32, 0x11));
    EXPECT_EQ(loads, 1);
}

TEST(FirstLoadedSecretKey, AFailedLoadIsTriedAgainAtTheNextCall) {
    FakeKeychain keychain;
    keychain.readStatus = keychainStatus::unavailable;
    int loads = 0;
    FirstLoadedSecretKey key([&] {
        ++loads;
        return IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host, keychain.operations());
    });
    // Failures are not kept: each call runs the loader again, so two failing calls give two loads.
    EXPECT_THROW(key.value(), IrohIdentityError);
    EXPECT_THROW(key.value(), IrohIdentityError);
    EXPECT_EQ(loads, 2);

    // With reads allowed again, the third load finds no item and creates the key, which the
    // keychain now holds.
    keychain.readStatus = keychainStatus::success;
    const Bytes loaded = key.value();
    EXPECT_EQ(loads, 3);
    EXPECT_EQ(keychain.items.read("com.ruvo.quorlin.iroh", "host"), loaded);

    // Once loaded, the keychain is not asked again, even if it would now fail.
    keychain.readStatus = keychainStatus::locked;
    EXPECT_EQ(key.value(), loaded);
    EXPECT_EQ(loads, 3);
}

TEST(FirstLoadedSecretKey, TheLoadersErrorPassesUnchanged) {
    // The loader's exception reaches the caller unchanged, with the same case and status.
    FirstLoadedSecretKey key([]() -> Bytes { throw IrohIdentityError::keychain(-25308); });
    try {
        key.value();
        ADD_FAILURE() << "no error";
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error, IrohIdentityError::keychain(-25308));
    }
}

TEST(FirstLoadedSecretKey, SimultaneousFirstCallsLoadOnce) {
    std::atomic<int> loads{0};
    // The load counts this down once, which lets the main thread start the other five callers
    // while the load sleeps. They must then wait for that load, so loads stays 1 and all six get
    // its bytes.
    std::latch loading(1);
    FirstLoadedSecretKey key([&] {
        ++loads;
        loading.count_down();
        // Hold the load open a moment so that the other callers arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Bytes(32, 0x22);
    });
    std::vector<std::thread> callers;
    // Each thread writes only its own slot, so the vector needs no lock.
    std::vector<Bytes> results(6);
    callers.emplace_back([&] { results[0] = key.value(); });
    loading.wait();
    for (std::size_t i = 1; i < results.size(); ++i) {
        callers.emplace_back([&, i] { results[i] = key.value(); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(loads.load(), 1);
    for (const auto& result : results) {
        EXPECT_EQ(result, Bytes(32, 0x22));
    }
}

// A second caller waiting behind a first load held by a prompt counts as keyring work too, and
// when the first load fails the count never drops before the second caller's own load is done.
// Once a key is loaded, a call counts nothing.
TEST(FirstLoadedSecretKey, ACallerWaitingBehindAHeldLoadCountsAsKeyringWork) {
    std::mutex mutex;
    std::condition_variable changed;
    // Holds how many callers are inside the work callback; history records every change to it in
    // order, under mutex.
    int counted = 0;
    std::vector<int> history;
    // Keeps the first load blocked until the main thread has seen both callers counted.
    bool released = false;
    int loads = 0;
    FirstLoadedSecretKey key(
        [&]() -> Bytes {
            std::unique_lock lock(mutex);
            // Only the first load blocks and then fails with locked; any later load returns the
            // 0x33 key.
            if (++loads == 1) {
                // Waiting releases the mutex, so the counting callback and the main thread can
                // still take it.
                changed.wait(lock, [&] { return released; });
                throw IrohIdentityError::keychain(keychainStatus::locked);
            }
            return Bytes(32, 0x33);
        },
        [&](const std::function<void()>& work) {
            {
                const std::lock_guard guard(mutex);
                history.push_back(++counted);
                changed.notify_all();
            }
            struct Uncount {
                std::mutex& mutex;
                int& counted;
                std::vector<int>& history;
                ~Uncount() {
                    const std::lock_guard guard(mutex);
                    history.push_back(--counted);
                }
            } uncount{mutex, counted, history};
            work();
        });
    // Whichever comes first loads and fails; the other loads after it.
    std::atomic<int> failed{0};
    // A caller that gets the key checks its bytes; one that gets the error increments failed.
    const auto call = [&] {
        try {
            EXPECT_EQ(key.value(), Bytes(32, 0x33));
        } catch (const IrohIdentityError&) {
            ++failed;
        }
    };
    std::thread first(call);
    std::thread second(call);
    {
        std::unique_lock lock(mutex);
        // Releases the held load only once both callers are inside the callback. If the 20-second
        // wait times out, the expectation fails but the load is still released so the threads can
        // finish.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return counted == 2; }));
        released = true;
        changed.notify_all();
    }
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 1);
    // The count goes 1 and 2 as both callers enter. It drops to 1 when the failed caller leaves
    // and to 0 when the second leaves after its own load, never to 0 in between.
    EXPECT_EQ(history, (std::vector<int>{1, 2, 1, 0}));
    // With a key loaded, this call does not pass through the callback, so history still has 4
    // entries.
    EXPECT_EQ(key.value(), Bytes(32, 0x33));
    EXPECT_EQ(history.size(), 4u);
}

} // namespace
} // namespace quorlin
