// Notifications against a fake server on a private session bus: what is posted, which click
// focuses which session (on the main thread), and that a missing or silent server never holds
// up the caller.

#include "FakeNotificationServer.hpp"
#include "PrivateSessionBus.hpp"
#include "TestApplication.hpp"

#include "QuorlinHost/NotificationService.hpp"

#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Messages/NotificationDescriptor.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace quorlin;
using namespace quorlin::testing;
using namespace std::chrono_literals;

namespace {

// The shared event pump with its default timeout, taking a std::function.
bool runUntil(const std::function<bool()>& done) {
    return runEventsUntil(done);
}

// Lets whatever is under way on the buses arrive: a round trip through the bus daemon from
// both connections, after which every earlier message has been delivered.
void settle(QDBusConnection& a, QDBusConnection& b) {
    // GetId is answered by the bus daemon only after it has handled every earlier message from
    // that connection, so a reply on both connections means each side's earlier sends have been
    // routed.
    for (auto* bus : {&a, &b}) {
        auto ping = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId");
        bool answered = false;
        // The watcher deletes itself with deleteLater once finished. answered lives on the stack
        // but is written only inside runUntil, while it is still in scope.
        auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(ping));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&](QDBusPendingCallWatcher* w) {
            answered = true;
            w->deleteLater();
        });
        ASSERT_TRUE(runUntil([&] { return answered; }));
    }
    // Dispatches whatever arrived alongside the replies, such as signals queued for the poster.
    QCoreApplication::processEvents();
}

// A session notification with fixed title and body; the kind defaults to agentNeedsInput.
NotificationDescriptor forSession(const Uuid& id, NotificationKind kind = NotificationKind::agentNeedsInput) {
    return {kind, id, "Input needed", "Agent is waiting"};
}

// Each test gets two freshly named connections to the private bus. The server and the poster are
// created separately, so a test can run the poster with no server at all.
class NotificationServiceTest : public ::testing::Test {
protected:
    // Shared by every test and every repeated SetUp, so connection names never repeat within the
    // process.
    static inline int connections = 0;

    void SetUp() override {
        testApplication();
        ASSERT_FALSE(bus.address().isEmpty());
        const QString n = QString::number(++connections);
        serverBus = QDBusConnection::connectToBus(bus.address(), "server" + n);
        clientBus = QDBusConnection::connectToBus(bus.address(), "client" + n);
        ASSERT_TRUE(serverBus.isConnected());
        ASSERT_TRUE(clientBus.isConnected());
    }

    // The poster goes before the server, and both go before their connections are dropped. The
    // markup test calls this directly between cases.
    void TearDown() override {
        poster.reset();
        server.reset();
        QDBusConnection::disconnectFromBus(serverBus.name());
        QDBusConnection::disconnectFromBus(clientBus.name());
    }

    void startServer(QStringList capabilities = {"actions", "body"}) {
        server = std::make_unique<FakeNotificationServer>(serverBus, capabilities);
        ASSERT_TRUE(server->registered());
    }

    void makePoster() {
        poster = std::make_unique<NotificationService>(clientBus);
        // Records the id and the calling thread of every focus callback, so tests can check both
        // which session was focused and that it happened on the main thread.
        poster->onSessionFocus = [this](const Uuid& id) {
            focused.push_back(id);
            focusThreads.push_back(QThread::currentThread());
        };
        // Tests whose outcome depends on the server's capabilities wait for
        // knowsServerCapabilities after this call.
        poster->requestAuthorization();
    }

    PrivateSessionBus bus;
    QDBusConnection serverBus{QString()};
    QDBusConnection clientBus{QString()};
    std::unique_ptr<FakeNotificationServer> server;
    std::unique_ptr<NotificationService> poster;
    std::vector<Uuid> focused;
    std::vector<QThread*> focusThreads;
};

TEST_F(NotificationServiceTest, PostsTitleBodySoundAndADefaultActionForASession) {
    startServer();
    makePoster();
    const auto session = Uuid::random();
    poster->post(forSession(session));
    ASSERT_TRUE(runUntil([&] { return server->posted().size() == 1; }));
    const auto& posted = server->posted().front();
    EXPECT_EQ(posted.appName, "Quorlane Host");
    EXPECT_EQ(posted.summary, "Input needed");
    EXPECT_EQ(posted.body, "Agent is waiting");
    EXPECT_EQ(posted.actions, (QStringList{"default", "Open"}));
    EXPECT_EQ(posted.hints.value("sound-name").toString(), "message-new-instant");

    // The click is sent only once the poster has the server's id for this notification.
    ASSERT_TRUE(runUntil([&] { return poster->rememberedCount() == 1; }));
    server->emitActionInvoked(posted.id, "default");
    ASSERT_TRUE(runUntil([&] { return focused.size() == 1; }));
    EXPECT_EQ(focused.front(), session);
    EXPECT_EQ(focusThreads.front(), QCoreApplication::instance()->thread());
}

TEST_F(NotificationServiceTest, ANotificationWithoutSessionHasNoActionAndItsClickDoesNothing) {
    startServer();
    makePoster();
    poster->post({NotificationKind::pairingRequest, std::nullopt, "Pairing request", "Phone"});
    ASSERT_TRUE(runUntil([&] { return server->posted().size() == 1; }));
    EXPECT_TRUE(server->posted().front().actions.isEmpty());
    // A click on the notification's own id, which carries no session.
    server->emitActionInvoked(server->posted().front().id, "default");
    // An unknown id, as another program's notification would have.
    server->emitActionInvoked(4242, "default");
    // Settling ensures both click signals have been delivered before the test concludes that
    // nothing was focused.
    settle(serverBus, clientBus);
    EXPECT_TRUE(focused.empty());
}

TEST_F(NotificationServiceTest, AnyActionOfASessionNotificationFocusesItAndTwoPostsAreTwoNotifications) {
    startServer();
    makePoster();
    const auto session = Uuid::random();
    poster->post(forSession(session, NotificationKind::agentFinished));
    poster->post(forSession(session, NotificationKind::agentFinished));
    // Two posts for the same session produce two notifications with distinct ids. A click with a
    // key other than "default" still focuses the session.
    ASSERT_TRUE(runUntil([&] { return server->posted().size() == 2 && poster->rememberedCount() == 2; }));
    EXPECT_NE(server->posted()[0].id, server->posted()[1].id);
    server->emitActionInvoked(server->posted()[1].id, "other-key");
    ASSERT_TRUE(runUntil([&] { return focused.size() == 1; }));
    EXPECT_EQ(focused.front(), session);
}

TEST_F(NotificationServiceTest, AServerWithoutActionsStillShowsTheNotification) {
    // Without the "actions" capability the poster sends no actions, but it still posts the
    // notification.
    startServer({"body"});
    makePoster();
    ASSERT_TRUE(runUntil([&] { return poster->knowsServerCapabilities(); }));
    poster->post(forSession(Uuid::random()));
    ASSERT_TRUE(runUntil([&] { return server->posted().size() == 1; }));
    EXPECT_EQ(server->posted().front().summary, "Input needed");
    EXPECT_TRUE(server->posted().front().actions.isEmpty());
}

// A device's name reaches the desktop as written: escaped for a server that renders markup
// (or links, which are markup), untouched for one that shows plain text, and cut short when long.
TEST_F(NotificationServiceTest, ABodyIsEscapedWhereMarkupIsRenderedAndCutWhenLong) {
    // Markup or hyperlink capability escapes the text; plain text passes unchanged. Length is
    // counted in characters of the raw text: 250 x become 199 x and an ellipsis, while 199 x and
    // "&" (200 characters) stay whole and are escaped afterwards. The 4-byte emoji counts as one
    // character, so it plus 198 x make 199 before the ellipsis, and the surrogate pair is never
    // split.
    const std::string hostile = "<a href=\"https://x.example/\">Phone</a> & <b>co</b>";
    const QString escaped =
        "&lt;a href=\"https://x.example/\"&gt;Phone&lt;/a&gt; &amp; &lt;b&gt;co&lt;/b&gt;";
    const std::string long250(250, 'x');
    const QString cut = QString(199, 'x') + QChar(0x2026);
    const struct {
        QStringList capabilities;
        std::string body;
        QString shown;
    } cases[] = {
        {{"actions", "body", "body-markup"}, hostile, escaped},
        {{"body", "body-hyperlinks"}, hostile, escaped},
        {{"actions", "body"}, hostile, QString::fromStdString(hostile)},
        {{"body"}, long250, cut},
        {{"body", "body-markup"}, std::string(199, 'x') + "&", QString(199, 'x') + "&amp;"},
        {{"body"},
         std::string(300, 'x').replace(0, 4, "\xf0\x9f\x93\xb1"),
         QString::fromUtf8("\xf0\x9f\x93\xb1") + QString(198, 'x') + QChar(0x2026)},
    };
    for (const auto& c : cases) {
        // A fresh bus pair and server for each case, since the capabilities are fixed when the
        // server is created.
        TearDown();
        SetUp();
        startServer(c.capabilities);
        makePoster();
        // What is shown depends on the server's answer, which may come after the buses settle.
        ASSERT_TRUE(runUntil([&] { return poster->knowsServerCapabilities(); }));
        poster->post({NotificationKind::pairingRequest, std::nullopt, "Pairing request", c.body});
        ASSERT_TRUE(runUntil([&] { return server->posted().size() == 1; }));
        EXPECT_EQ(server->posted().front().body, c.shown) << c.capabilities.join(",").toStdString();
    }
    // Short plain text passes unchanged where nothing is rendered.
    EXPECT_EQ(NotificationService::shownBody("Ada's phone", false), "Ada's phone");
}

// After the close signal the poster drops the id, so a later click on that id focuses nothing.
TEST_F(NotificationServiceTest, AClosedNotificationIsForgotten) {
    startServer();
    makePoster();
    poster->post(forSession(Uuid::random()));
    ASSERT_TRUE(runUntil([&] { return poster->rememberedCount() == 1; }));
    const uint id = server->posted().front().id;
    server->emitNotificationClosed(id, 2);
    ASSERT_TRUE(runUntil([&] { return poster->rememberedCount() == 0; }));
    server->emitActionInvoked(id, "default");
    settle(serverBus, clientBus);
    EXPECT_TRUE(focused.empty());
}

TEST_F(NotificationServiceTest, TheTableOfSessionNotificationsIsBoundedAndDropsTheOldest) {
    startServer();
    makePoster();
    // Ten more posts than the table holds. The table keeps the newest maxRemembered entries, so
    // the first notification's click is ignored and the last one's focuses its session.
    const std::size_t total = NotificationService::maxRemembered + 10;
    std::vector<Uuid> sessions;
    for (std::size_t i = 0; i < total; ++i) {
        sessions.push_back(Uuid::random());
        poster->post(forSession(sessions.back()));
    }
    ASSERT_TRUE(runUntil([&] { return server->posted().size() == total; }));
    settle(serverBus, clientBus);
    EXPECT_EQ(poster->rememberedCount(), NotificationService::maxRemembered);

    server->emitActionInvoked(server->posted().front().id, "default");
    server->emitActionInvoked(server->posted().back().id, "default");
    ASSERT_TRUE(runUntil([&] { return !focused.empty(); }));
    // Settling after the first focus shows the click on the dropped id produced nothing, so the
    // list holds exactly the last session.
    settle(serverBus, clientBus);
    EXPECT_EQ(focused, std::vector<Uuid>{sessions.back()});
}

TEST_F(NotificationServiceTest, APostReturnsBeforeTheServerHasAnswered) {
    // The server answers on this same thread: a post that waited for its answer would wait
    // until the call timed out.
    startServer();
    makePoster();
    poster->post(forSession(Uuid::random()));
    // The server is still empty right after post, because it handles calls only when this thread
    // runs the event loop.
    EXPECT_TRUE(server->posted().empty());
    ASSERT_TRUE(runUntil([&] { return server->posted().size() == 1; }));
}

// With no server owning the name, posts still return and no id is ever remembered.
TEST_F(NotificationServiceTest, WithNoServerAPostReturnsAndNothingIsRemembered) {
    makePoster();
    poster->post(forSession(Uuid::random()));
    poster->post(forSession(Uuid::random()));
    settle(serverBus, clientBus);
    EXPECT_EQ(poster->rememberedCount(), 0u);

    // No bus at all.
    NotificationService unconnected{QDBusConnection(QString())};
    unconnected.requestAuthorization();
    unconnected.post(forSession(Uuid::random()));
    EXPECT_EQ(unconnected.rememberedCount(), 0u);
}

} // namespace
