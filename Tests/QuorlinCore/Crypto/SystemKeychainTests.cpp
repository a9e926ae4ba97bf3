#include "QuorlinCore/Crypto/IrohIdentity.hpp"
#include "QuorlinCore/Crypto/KeychainBackingError.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"
#include "QuorlinCore/Crypto/SecretServiceLibrary.hpp"
#include "QuorlinCore/Crypto/SystemKeychain.hpp"
#include "Support/KeyringSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quorlin {
namespace {

using namespace std::chrono_literals;
using testing::KeyringSession;

// Limits far above what any answer takes, so that a test which checks that a call does not wait
// for its limit can bound the time generously (a loaded CI machine) and still tell.
const SystemKeychain::Limits testLimits{30s, 30s};
constexpr auto farBelowTheLimits = 15s;

Bytes sampleKey(std::uint8_t seed) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed + i * 37); // NULs and bytes that are not UTF-8 included
    }
    key[3] = 0x00;
    key[4] = 0xFF;
    return key;
}

std::int32_t writeStatus(SystemKeychain& keychain, ByteView bytes, std::string_view service,
                         std::string_view account) {
    try {
        keychain.write(bytes, service, account);
        return keychainStatus::success;
    } catch (const KeychainBackingError& error) {
        return error.status();
    }
}

// The status of a lookup: success for an item or none, else the status of its error.
std::int32_t lookupStatus(const SystemKeychain& keychain, std::string_view service,
                          std::string_view account) {
    try {
        keychain.lookup(service, account);
        return keychainStatus::success;
    } catch (const KeychainBackingError& error) {
        return error.status();
    }
}

std::int32_t removeStatus(SystemKeychain& keychain, std::string_view service, std::string_view account) {
    try {
        keychain.remove(service, account);
        return keychainStatus::success;
    } catch (const KeychainBackingError& error) {
        return error.status();
    }
}

// One private bus and unlocked keyring for the whole suite (each test names its own items).
class SystemKeychainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session = std::make_unique<KeyringSession>(); }
    static void TearDownTestSuite() { session.reset(); }

    static inline std::unique_ptr<KeyringSession> session;
    SystemKeychain keychain{testLimits};
    const std::string service =
        std::string("dev.quorlin.tests.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(SystemKeychainTest, StoresReadsReplacesAndDeletesABinarySecret) {
    const Bytes first = sampleKey(1);
    const Bytes second = sampleKey(2);

    keychain.write(first, service, "account");
    EXPECT_EQ(keychain.read(service, "account"), first);

    keychain.write(second, service, "account");
    EXPECT_EQ(keychain.read(service, "account"), second);

    keychain.remove(service, "account");
    EXPECT_EQ(keychain.read(service, "account"), std::nullopt);
}

TEST_F(SystemKeychainTest, MissingItemsReadAsAbsentAndDeleteQuietly) {
    EXPECT_EQ(keychain.read(service, "never-written"), std::nullopt);
    EXPECT_EQ(keychain.lookup(service, "never-written"), std::nullopt); // missing is no failure
    EXPECT_NO_THROW(keychain.remove(service, "never-written"));
    keychain.write(sampleKey(3), service, "once");
    keychain.remove(service, "once");
    EXPECT_NO_THROW(keychain.remove(service, "once"));
}

TEST_F(SystemKeychainTest, ServicesAndAccountsNameIndependentItems) {
    keychain.write(sampleKey(4), service + ".one", "account");
    keychain.write(sampleKey(5), service + ".two", "account");
    keychain.write(sampleKey(6), service + ".one", "other");
    EXPECT_EQ(keychain.read(service + ".one", "account"), sampleKey(4));
    EXPECT_EQ(keychain.read(service + ".two", "account"), sampleKey(5));
    EXPECT_EQ(keychain.read(service + ".one", "other"), sampleKey(6));
    keychain.remove(service + ".one", "account");
    EXPECT_EQ(keychain.read(service + ".two", "account"), sampleKey(5));
    EXPECT_EQ(keychain.read(service + ".one", "other"), sampleKey(6));
}

TEST_F(SystemKeychainTest, EmptyAndLargerSecretsSurviveByteForByte) {
    keychain.write(Bytes{}, service, "empty");
    EXPECT_EQ(keychain.read(service, "empty"), Bytes{});
    Bytes large(4096);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<std::uint8_t>(i * 7);
    }
    keychain.write(large, service, "large");
    EXPECT_EQ(keychain.read(service, "large"), large);
}

TEST_F(SystemKeychainTest, TheEndpointKeyIsCreatedOnceInTheKeyring) {
    const Bytes host = IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host);
    ASSERT_EQ(host.size(), 32u);
    EXPECT_EQ(keychain.read("com.ruvo.quorlin.iroh", "host"), host);
    EXPECT_EQ(IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host), host);
    EXPECT_NE(IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::client), host);
}

TEST_F(SystemKeychainTest, ADamagedEndpointKeyIsReportedAndLeftInPlace) {
    const Bytes damaged(16, 0x5A);
    keychain.write(damaged, "com.ruvo.quorlin.iroh", "client");
    try {
        IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::client);
        ADD_FAILURE() << "a 16-byte key was accepted";
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error, IrohIdentityError::storedKeyUnusable());
    }
    EXPECT_EQ(keychain.read("com.ruvo.quorlin.iroh", "client"), damaged);
    keychain.remove("com.ruvo.quorlin.iroh", "client");
}

// A locked collection whose unlock prompt cannot be shown: every operation answers at once, reads
// are absent (a lookup says why), and writes fail with the locked status without changing anything.
class LockedKeyringTest : public ::testing::Test {
protected:
    void SetUp() override { session = std::make_unique<KeyringSession>(); }
    void TearDown() override { session.reset(); }

    std::unique_ptr<KeyringSession> session;
    SystemKeychain keychain{testLimits};
};

TEST_F(LockedKeyringTest, ReadsAreAbsentAndChangesFailAsLockedWithoutChangingAnything) {
    keychain.write(sampleKey(7), "dev.quorlin.tests", "kept");
    session->lockDefaultCollection();

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(keychain.read("dev.quorlin.tests", "kept"), std::nullopt);
    EXPECT_EQ(lookupStatus(keychain, "dev.quorlin.tests", "kept"), keychainStatus::locked);
    EXPECT_EQ(writeStatus(keychain, sampleKey(8), "dev.quorlin.tests", "kept"), keychainStatus::locked);
    EXPECT_EQ(writeStatus(keychain, sampleKey(9), "dev.quorlin.tests", "new"), keychainStatus::locked);
    EXPECT_EQ(removeStatus(keychain, "dev.quorlin.tests", "kept"), keychainStatus::locked);
    try {
        IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host);
        ADD_FAILURE() << "a key came out of a locked keyring";
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error.which(), IrohIdentityError::Case::keychain);
        EXPECT_EQ(error.status(), keychainStatus::locked);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, farBelowTheLimits)
        << "a locked keyring must not wait for a time limit";

    session->unlockDefaultCollection();
    EXPECT_EQ(keychain.read("dev.quorlin.tests", "kept"), sampleKey(7));
    EXPECT_EQ(keychain.read("dev.quorlin.tests", "new"), std::nullopt);
    EXPECT_EQ(keychain.read("com.ruvo.quorlin.iroh", "host"), std::nullopt);
}

// Environment variables of this process, restored when the test ends.
class ScopedEnvironment {
public:
    ScopedEnvironment() {
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every way of having no keyring gives a clear error within the limits, never a hang.
void expectNoKeyring(SystemKeychain& keychain, std::chrono::seconds within) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(keychain.read("dev.quorlin.tests", "absent"), std::nullopt);
    EXPECT_EQ(lookupStatus(keychain, "dev.quorlin.tests", "absent"), keychainStatus::unavailable);
    EXPECT_EQ(writeStatus(keychain, sampleKey(10), "dev.quorlin.tests", "absent"),
              keychainStatus::unavailable);
    EXPECT_EQ(removeStatus(keychain, "dev.quorlin.tests", "absent"), keychainStatus::unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, within);
}

TEST(SystemKeychainWithoutKeyring, NoSessionBusFailsAtOnce) {
    const ScopedEnvironment environment;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    SystemKeychain keychain{testLimits};
    expectNoKeyring(keychain, farBelowTheLimits);
    try {
        keychain.write(sampleKey(11), "dev.quorlin.tests", "absent");
        ADD_FAILURE() << "a write without a bus succeeded";
    } catch (const KeychainBackingError& error) {
        EXPECT_NE(std::string(error.what()).find("no session bus"), std::string::npos) << error.what();
    }
    try {
        IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host);
        ADD_FAILURE() << "a key came without a keyring";
    } catch (const IrohIdentityError& error) {
        EXPECT_EQ(error, IrohIdentityError::keychain(keychainStatus::unavailable));
    }
}

TEST(SystemKeychainWithoutKeyring, ABusWithoutSecretServiceFailsAtOnce) {
    const ScopedEnvironment environment;
    const KeyringSession bus(KeyringSession::Keyring::none);
    SystemKeychain keychain{testLimits};
    expectNoKeyring(keychain, farBelowTheLimits);
}

// A bus address whose socket accepts connections but never answers: only the time limit ends
// the call.
TEST(SystemKeychainWithoutKeyring, ASilentBusEndsAtTheTimeLimit) {
    const ScopedEnvironment environment;
    char folder[] = "/tmp/quorlin-silent-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    SystemKeychain keychain{SystemKeychain::Limits{500ms, 500ms}};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(keychain.read("dev.quorlin.tests", "absent"), std::nullopt);
    try {
        keychain.write(sampleKey(12), "dev.quorlin.tests", "absent");
        ADD_FAILURE() << "a write over a silent bus succeeded";
    } catch (const KeychainBackingError& error) {
        EXPECT_EQ(error.status(), keychainStatus::unavailable);
        EXPECT_NE(std::string(error.what()).find("did not answer"), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    ::close(listener);
    std::filesystem::remove_all(folder);
}

bool keyringLibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libsecret-1.so") != std::string::npos)
            return true;
    }
    return false;
}

// The keyring library is loaded by the first keyring call, not at start-up: a fresh process of
// this test program (the death-test child re-runs only this test) has none of it mapped until then.
TEST(SystemKeychainLibrary, IsLoadedByTheFirstKeyringCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool before = keyringLibraryMapped();
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("XDG_RUNTIME_DIR");
            SystemKeychain keychain{testLimits};
            const bool read = keychain.read("dev.quorlin.tests", "absent").has_value();
            std::exit(!before && !read && keyringLibraryMapped() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without the library the keyring is unavailable, with the loader's reason in words.
TEST(SystemKeychainLibrary, AMissingLibraryIsReportedWithItsReason) {
    const auto missing = secretService::loadLibrary("libsecret-quorlin-missing.so.0");
    EXPECT_EQ(missing.library, nullptr);
    EXPECT_NE(missing.failure.find("the keyring library could not be loaded"), std::string::npos)
        << missing.failure;
    EXPECT_NE(missing.failure.find("libsecret-quorlin-missing.so.0"), std::string::npos) << missing.failure;

    const auto present = secretService::loadLibrary(secretService::kLibraryFile);
    ASSERT_NE(present.library, nullptr) << present.failure;
    EXPECT_NE(present.library->g_list_free_full, nullptr);
}

// An unlock prompt that nobody answers is left open, however long it stays so; the call waiting on
// it ends when the keyring itself goes away (here, killed as in a crash), as unavailable, and
// does not wait on for an answer that can no longer come. So it does when the keyring goes before
// the call could have looked for it a second time, and when another keyring takes the name at
// once: that one knows nothing of the prompt. Last suite in the file: the calls' own threads,
// left behind in the keyring library, keep this process's connection to that session's bus.
class OpenPromptTest : public LockedKeyringTest {};

TEST_F(OpenPromptTest, ACallWaitingOnAnOpenPromptEndsWhenTheKeyringLeavesTheBus) {
    struct Case {
        const char* name;
        std::chrono::milliseconds after; // from the prompt's request to the keyring's end
        bool replaced;                   // another keyring takes the name at once
    };
    const Case cases[] = {
        {"killed at once", 0ms, false},
        {"killed 2 s in", 2s, false},
        {"replaced at once", 0ms, true},
        {"replaced 2 s in", 2s, true},
    };
    // The bus signals the keyring's end at once; this only bounds a loaded machine.
    constexpr auto endsWithin = 10s;
    // One bus for every case: the threads left behind keep GLib's shared connection to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.write(sampleKey(13), "dev.quorlin.tests", "kept");
        session->lockDefaultCollection();
        session->holdPrompts();
        std::promise<std::int32_t> ended;
        std::thread reader([&] { ended.set_value(lookupStatus(keychain, "dev.quorlin.tests", "kept")); });
        auto status = ended.get_future();
        ASSERT_TRUE(session->awaitHeldPrompt());
        if (c.after > 0ms) {
            EXPECT_EQ(status.wait_for(c.after), std::future_status::timeout)
                << "the open prompt was given up";
            EXPECT_TRUE(secretService::operationsInFlight()) << "a call waiting on a prompt is not counted";
        }

        session->killKeyring();
        if (c.replaced)
            session->restartKeyring();
        const auto gone = std::chrono::steady_clock::now();
        const bool endedInTime = status.wait_for(endsWithin) == std::future_status::ready;
        if (!endedInTime) {
            reader.detach(); // still inside the keyring library: nothing can end it now
            FAIL() << c.name << ": the call still waits on the prompt of a keyring that is gone";
        }
        reader.join();
        EXPECT_EQ(status.get(), keychainStatus::unavailable);
        std::printf("%s: the call ended %lld ms after the keyring went\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - gone)
                                               .count()));
        // A keyring that comes back answers the next call, with the item the old one stored.
        if (!c.replaced)
            session->restartKeyring();
        session->waitForKeyring();
        EXPECT_EQ(keychain.read("dev.quorlin.tests", "kept"), sampleKey(13));
    }
}

} // namespace
} // namespace quorlin
