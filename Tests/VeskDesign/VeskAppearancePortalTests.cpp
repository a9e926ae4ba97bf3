// The appearance against a real session bus (a private dbus-daemon) on which a stand-in for the
// desktop's settings portal answers the colour scheme and announces its changes.
#include "VeskDesign/VeskAppearance.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vesk {
namespace {

// The name of the private connection. SetUpTestSuite opens it and TearDownTestSuite closes it by
// this same string.
const QString busName = QStringLiteral("vesk-portal-test");

// Exported with all of its slots and signals under the interface named in Q_CLASSINFO. Read
// therefore becomes a D-Bus method and SettingChanged a D-Bus signal on the private bus.
class FakeSettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // The value Read answers for the colour scheme. 1 means prefer dark, which is what the test's
    // first check expects over a light palette.
    uint scheme = 1;

    // Wraps the value in one variant, unlike Read's double wrapping. It leaves `scheme` untouched,
    // so a later Read still answers 1.
    void announce(const QString& nameSpace, const QString& key, uint value) {
        emit SettingChanged(nameSpace, key, QDBusVariant(value));
    }

public slots:
    // Answers as the real portal does: the value wrapped in a variant inside the reply's variant.
    QDBusVariant Read(const QString& nameSpace, const QString& key) {
        // Only this namespace and key get the scheme. Any other pair gets an empty string in the
        // same double wrapping, which is no number.
        if (nameSpace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }

signals:
    void SettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);
};

// Runs the event loop until `done` holds; generous, since the machine may be loaded.
bool eventually(const std::function<bool()>& done) {
    // Polls for up to 10 s, running events for at most 20 ms a round so D-Bus replies and signals
    // get delivered. On timeout it returns false, so the EXPECT reports a failure instead of
    // hanging.
    const QDeadlineTimer deadline(10'000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Sets only the two roles the tests vary: a white window with black text reads as light, and 0x20
// grey with 0xEE text as dark.
QPalette paletteWith(QColor window, QColor text) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

class VeskAppearancePortal : public ::testing::Test {
protected:
    // The private daemon must be running, and its address exported as DBUS_SESSION_BUS_ADDRESS,
    // before the QGuiApplication exists, so the application's session bus is this daemon.
    // --print-address=1 writes the address as the first line on stdout, and --nofork keeps the
    // daemon as this child so terminate() stops it.
    static void SetUpTestSuite() {
        daemon_ = new QProcess;
        daemon_->start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon_->waitForStarted(10'000));
        ASSERT_TRUE(daemon_->waitForReadyRead(10'000));
        const QByteArray address = daemon_->readLine().trimmed();
        ASSERT_FALSE(address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("VESK_APPEARANCE");
        static int argc = 1;
        static char name[] = "vesk-portal-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
        // Starts from a light palette, so the first check shows the portal's dark preference
        // winning over it.
        QGuiApplication::setPalette(paletteWith(Qt::white, Qt::black));

        // A separate named connection serves the fake, registered at the desktop portal's object
        // path and service name, so the appearance reaches it over the bus.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), busName);
        ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
        portal_ = new FakeSettingsPortal;
        ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    // Tears down in reverse order: the exported object, its connection and the application, and
    // only then the daemon, so nothing still uses the bus when it stops.
    static void TearDownTestSuite() {
        delete portal_;
        QDBusConnection::disconnectFromBus(busName);
        delete app_;
        daemon_->terminate();
        daemon_->waitForFinished(10'000);
        delete daemon_;
    }

    // Shared by every test in the suite; created once in SetUpTestSuite and freed in
    // TearDownTestSuite.
    static inline QProcess* daemon_ = nullptr;
    static inline QGuiApplication* app_ = nullptr;
    static inline FakeSettingsPortal* portal_ = nullptr;
};

// The portal's answer arrives over the bus, so the first check is polled rather than read once.
TEST_F(VeskAppearancePortal, ThePortalsAnswerWinsOverThePaletteAndItsChangesAreFollowed) {
    // The palette says light; the portal prefers dark.
    VeskAppearance& appearance = VeskAppearance::instance();
    EXPECT_TRUE(eventually([&] { return appearance.current() == Appearance::dark; }));

    // An override beats the portal. Clearing it returns to dark straight away, with no bus round
    // trip, because the portal's answer is already known.
    appearance.setOverride(Appearance::light);
    EXPECT_EQ(appearance.current(), Appearance::light);
    appearance.setOverride(std::nullopt);
    EXPECT_EQ(appearance.current(), Appearance::dark);

    // Another setting changes nothing; the colour scheme does, while running.
    portal_->announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 2);
    // The accent-color change before this line must be ignored. Value 2 means prefer light.
    portal_->announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2);
    EXPECT_TRUE(eventually([&] { return appearance.current() == Appearance::light; }));
    // paper resolves to 0x1A1714 in light, as the colour table lists, so resolvedNow follows the
    // switch.
    EXPECT_EQ(VeskColors::paper.resolvedNow(), colorFromHex(0x1A1714));

    // No preference hands the decision back to the palette.
    QGuiApplication::setPalette(paletteWith(QColor(0x20, 0x20, 0x20), QColor(0xEE, 0xEE, 0xEE)));
    // A dark palette changes nothing while the portal prefers light. Value 0, no preference, hands
    // the choice back to that palette.
    EXPECT_EQ(appearance.current(), Appearance::light);
    portal_->announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 0);
    EXPECT_TRUE(eventually([&] { return appearance.current() == Appearance::dark; }));
}

} // namespace
} // namespace vesk

#include "VeskAppearancePortalTests.moc"
