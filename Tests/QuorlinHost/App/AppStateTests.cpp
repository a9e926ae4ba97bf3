// The app state against a real host engine on the Qt event loop and a fake notification server
// on a private session bus: the test notification, the click that focuses a session, change
// forwarding, and the launch-at-login switch.

#include "FakeNotificationServer.hpp"
#include "PrivateSessionBus.hpp"
#include "TestApplication.hpp"

#include "QuorlinHost/AppState.hpp"
#include "QuorlinHost/KeyringActivity.hpp"
#include "QuorlinHost/MenuBarCoordinator.hpp"
#include "QuorlinHost/NotificationService.hpp"
#include "QuorlinHost/QtMainExecutor.hpp"

#include "QuorlinCore/Crypto/InMemoryKeychain.hpp"
#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include <QDBusConnection>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fixture with a real HostController bound to loopback, a fake notification server and a
// NotificationService poster on a private bus. Tests build the AppState themselves, through
// makeAppState or directly, so a test can first prepare the disk or replace the controller.
class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before any bus connection or QObject below is created.
        testApplication();
        ASSERT_FALSE(bus.address().isEmpty());
        // mkdtemp rewrites the XXXXXX of its argument in place, so the pattern must be a writable
        // array rather than a string literal. The folder it makes holds hosts.json and the
        // autostart entry.
        char pattern[] = "/tmp/appstate-XXXXXX";
        folder = ::mkdtemp(pattern);
        // Only the path is chosen here; the autostart folder is not created, and a test that wants
        // a file there makes the parent itself.
        entry = folder / "autostart" / "dev.quorlin.host.desktop";

        // connectToBus hands back an existing connection of the same name, so a counter shared by
        // all tests gives each SetUp fresh names, which TearDown later disconnects by name.
        static int connections = 0;
        const QString n = QString::number(++connections);
        serverBus = QDBusConnection::connectToBus(bus.address(), "appstate-server" + n);
        clientBus = QDBusConnection::connectToBus(bus.address(), "appstate-client" + n);
        // The server has its own connection, so each post from clientBus is a real round trip
        // through the bus daemon. Its "actions" capability is what lets the poster attach the
        // default action the click tests need.
        server = std::make_unique<FakeNotificationServer>(serverBus, QStringList{"actions", "body"});
        ASSERT_TRUE(server->registered());

        HostController::Environment environment;
        // Main-thread work goes through a QtMainExecutor, so results reach the tests only while
        // they pump Qt events with runEventsUntil.
        environment.main = std::make_shared<QtMainExecutor>();
        LiveEndpointOptions options;
        options.keepPortAcrossRestarts = false;
        options.bindAddresses = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
        // The identity store is backed by an in-memory keychain, and the binder gets a fixed
        // 32-byte key, so nothing touches the user's real keyring.
        controller = HostController::create(
            "Studio", std::make_shared<PairingIdentityStore>(std::make_shared<InMemoryKeychain>(), "tests"),
            std::make_shared<HostSettingsStore>(folder / "hosts.json"), std::nullopt,
            IrohSession::liveBinder([] { return Bytes(32, 0x5A); }, options), 10s, environment);
        poster = std::make_unique<NotificationService>(clientBus);
    }

    // Built after SetUp so a test can first write an entry on disk. The AppState keeps a raw
    // pointer to the poster, which therefore must outlive it.
    void makeAppState() {
        appState =
            std::make_unique<AppState>(controller, poster.get(), LaunchAtLogin(entry, "/opt/q/quorlin-host"));
    }

    // Order matters: the AppState goes first because it points at the poster and controller. The
    // controller is stopped, then 50 ms of events drain work already queued on the main executor,
    // before the controller is freed. The server is freed before its connection is dropped, and
    // the folder is removed last with an error code so a failure cannot throw.
    void TearDown() override {
        appState.reset();
        if (controller)
            controller->stop();
        runEventsUntil([] { return false; }, 50ms);
        controller.reset();
        poster.reset();
        server.reset();
        QDBusConnection::disconnectFromBus(serverBus.name());
        QDBusConnection::disconnectFromBus(clientBus.name());
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Posts the test notification, clicks it, and returns the session the engine then focuses.
    std::optional<Uuid> clickTestNotification() {
        // Counting first makes the wait below match only this post, not one left over from
        // earlier.
        const std::size_t before = server->posted().size();
        appState->sendTestNotification();
        // A timeout returns nullopt, which the caller's ASSERT_TRUE turns into a failure.
        if (!runEventsUntil([&] { return server->posted().size() == before + 1; }))
            return std::nullopt;
        const auto posted = server->posted().back();
        EXPECT_EQ(posted.summary, "Quorlane");
        EXPECT_EQ(posted.body, QString::fromUtf8("Test notification — tap to focus session"));
        EXPECT_EQ(posted.actions, (QStringList{"default", "Open"}));
        // The poster learns the server's id only when the Notify reply arrives; a click sent
        // before that would match no remembered notification and focus nothing.
        if (!runEventsUntil([&] { return poster->rememberedCount() > 0; }))
            return std::nullopt;
        // The wait below detects the click by a change of focus, so the focus before the click is
        // kept.
        const auto focusedBefore = controller->focusedSessionID();
        server->emitActionInvoked(posted.id, "default");
        if (!runEventsUntil([&] { return controller->focusedSessionID() != focusedBefore; }))
            return std::nullopt;
        return controller->focusedSessionID();
    }

    PrivateSessionBus bus;
    fs::path folder;
    fs::path entry;
    QDBusConnection serverBus{QString()};
    QDBusConnection clientBus{QString()};
    std::unique_ptr<FakeNotificationServer> server;
    std::shared_ptr<HostController> controller;
    std::unique_ptr<NotificationService> poster;
    std::unique_ptr<AppState> appState;
};

// With no sessions the click still moves the focus, to an id that belongs to no session, since the
// session list stays empty.
TEST_F(AppStateTest, TheTestNotificationWithoutSessionsFocusesAnIdentifierOfNoSession) {
    makeAppState();
    const auto focused = clickTestNotification();
    ASSERT_TRUE(focused);
    EXPECT_TRUE(controller->sessions().empty());
}

// Two sessions exist; the click must focus the id of the first in the controller's list.
TEST_F(AppStateTest, TheTestNotificationNamesTheFirstSession) {
    makeAppState();
    controller->createTerminal(Uuid::random(), std::nullopt);
    controller->createTerminal(Uuid::random(), std::nullopt);
    ASSERT_EQ(controller->sessions().size(), 2u);
    const auto focused = clickTestNotification();
    ASSERT_TRUE(focused);
    EXPECT_EQ(*focused, controller->sessions().front().id);
}

// No events are pumped between the call and the check, so the changed signal has to be emitted
// within setFocusedSessionID itself, exactly once.
TEST_F(AppStateTest, ForwardsEveryChangeOfTheEngine) {
    makeAppState();
    int changes = 0;
    QObject::connect(appState.get(), &AppState::changed, [&] { ++changes; });
    controller->setFocusedSessionID(Uuid::random());
    EXPECT_EQ(changes, 1);
}

// Keyring work that another thread does, held as by a prompt: the app waits for the keyring
// until the work returns, and hears of both changes on its own thread.
TEST_F(AppStateTest, WaitsForTheKeyringWhileCountedWorkIsHeldOnAnotherThread) {
    // A keychain backing whose lookup blocks on the condition variable until release sets free, as
    // a keyring prompt would. The mutex and condition variable are mutable because lookup is
    // const.
    struct HeldKeychain final : KeychainBacking {
        std::optional<Bytes> lookup(std::string_view, std::string_view) const override {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return free; });
            return std::nullopt;
        }
        void write(ByteView, std::string_view, std::string_view) override {}
        void remove(std::string_view, std::string_view) override {}
        void release() {
            const std::lock_guard guard(mutex);
            free = true;
            released.notify_all();
        }
        mutable std::mutex mutex;
        mutable std::condition_variable released;
        bool free = false;
    };
    // The KeyringActivity passed to the AppState is the one whose around() wraps the reader's work
    // below, so the app can see that work start and end.
    auto keyring = std::make_shared<KeyringActivity>();
    auto held = std::make_shared<HeldKeychain>();
    appState = std::make_unique<AppState>(controller, poster.get(),
                                          LaunchAtLogin(entry, "/opt/q/quorlin-host"), keyring);
    EXPECT_FALSE(appState->waitsForKeyring());
    int changes = 0;
    // ANDed on every signal, so a single emission from another thread makes it false for good.
    bool onItsThread = true;
    QObject::connect(appState.get(), &AppState::changed, [&] {
        ++changes;
        onItsThread = onItsThread && QThread::currentThread() == appState->thread();
    });

    // The reader runs the blocking read inside around() on its own thread and holds the keychain
    // by shared pointer, so the main thread stays free to pump events.
    std::thread reader(
        [around = keyring->around(), held] { around([&] { (void)held->read("service", "account"); }); });
    // The first change must arrive while the read is still blocked, and waitsForKeyring must be
    // true at that moment.
    EXPECT_TRUE(runEventsUntil([&] { return changes >= 1 && appState->waitsForKeyring(); }));
    held->release();
    // Joined before the second wait, so by then the wrapped work has returned.
    reader.join();
    EXPECT_TRUE(runEventsUntil([&] { return changes >= 2 && !appState->waitsForKeyring(); }));
    EXPECT_TRUE(onItsThread);
}

// A file written by another program stands at the entry. Before start the setting reads false;
// after start it reads true, because any file at the path counts as on. Each switch then announces
// exactly once, and switching on replaces the foreign text with this program's entry.
TEST_F(AppStateTest, LaunchAtLoginFollowsTheEntryOnDisk) {
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "written by someone else";
    makeAppState();
    EXPECT_FALSE(appState->launchAtLogin());
    appState->start();
    EXPECT_TRUE(appState->launchAtLogin());

    int announced = 0;
    QObject::connect(appState.get(), &AppState::launchAtLoginChanged, [&] { ++announced; });
    appState->setLaunchAtLogin(false);
    EXPECT_FALSE(appState->launchAtLogin());
    EXPECT_FALSE(fs::exists(entry));
    appState->setLaunchAtLogin(true);
    EXPECT_TRUE(appState->launchAtLogin());
    EXPECT_EQ(announced, 2);
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, LaunchAtLogin::entryText("/opt/q/quorlin-host"));
}

// shutdown must empty the session list synchronously; the check runs without pumping any events.
TEST_F(AppStateTest, ShutdownEndsTheEngineSessionsAtOnce) {
    makeAppState();
    appState->start();
    controller->createTerminal(Uuid::random(), std::nullopt);
    ASSERT_EQ(controller->sessions().size(), 1u);
    appState->shutdown();
    // Nothing waits for the shell: the list is empty when shutdown returns.
    EXPECT_TRUE(controller->sessions().empty());
}

// Without a keyring the endpoint cannot have its key: the program says so in one line per failed
// attempt (a Retry that fails again says it again), naming the keyring and what to do.
TEST_F(AppStateTest, AnEndpointWithoutItsKeySaysSoInOneLinePerAttempt) {
    // The fixture's controller is stopped and replaced by one whose binder fails at every attempt
    // with a keychain-unavailable identity error.
    controller->stop();
    HostController::Environment environment;
    environment.main = std::make_shared<QtMainExecutor>();
    controller = HostController::create(
        "Studio", std::make_shared<PairingIdentityStore>(std::make_shared<InMemoryKeychain>(), "tests"),
        std::make_shared<HostSettingsStore>(folder / "hosts.json"), std::nullopt,
        [](RelayConfiguration) -> asio::awaitable<std::shared_ptr<IrohEndpointing>> {
            throw IrohIdentityError::keychain(keychainStatus::unavailable);
            // The co_return makes the lambda a coroutine, so the exception is raised when the
            // endpoint is awaited rather than when the binder is called.
            co_return nullptr;
        },
        10s, environment);
    makeAppState();
    std::vector<std::string> lines;
    // Installed before start, so the line for the very first failure is caught.
    appState->setProblemWriter([&](std::string_view line) { lines.emplace_back(line); });
    appState->start();
    const auto failed = [&] {
        return controller->transportDiagnostic().phase == TransportDiagnosticPhase::failed;
    };
    ASSERT_TRUE(runEventsUntil(failed));
    // 50 ms more of events, so any second line for the same failure would show up before the count
    // is checked.
    runEventsUntil([] { return false; }, 50ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("quorlin-host: "));
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_NE(lines[0].find("keyring (Secret Service)"), std::string::npos);
    EXPECT_NE(lines[0].find("gnome-keyring or KWallet"), std::string::npos);
    EXPECT_EQ(lines[0].find("relay"), std::string::npos);

    // restartPairing begins a new attempt with a new attemptID. Waiting for a failure under a
    // different id makes sure it is the second failure that gets counted.
    const auto first = controller->transportDiagnostic().attemptID;
    controller->restartPairing();
    ASSERT_TRUE(
        runEventsUntil([&] { return failed() && controller->transportDiagnostic().attemptID != first; }));
    runEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(lines.size(), 2u);
}

// QUORLIN_VERSION comes from the build; it must consist only of digits and dots and appear in the
// About text after the product name.
TEST(AboutBox, NamesTheProjectsVersion) {
    const std::string version = QUORLIN_VERSION;
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
    EXPECT_EQ(MenuBarCoordinator::aboutText(), QString::fromStdString("Quorlane Host " + version));
}

// The poster's onSessionFocus is still set after the AppState is gone, and calling it must leave
// the controller's focus unset.
TEST_F(AppStateTest, AClickAfterTheAppStateIsGoneChangesNothing) {
    makeAppState();
    appState.reset();
    ASSERT_TRUE(poster->onSessionFocus);
    poster->onSessionFocus(Uuid::random());
    EXPECT_FALSE(controller->focusedSessionID());
}

} // namespace
