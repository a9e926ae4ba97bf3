// popover-screens <folder>: the popover in a set of states against the fake engine, each in the
// dark and the light appearance, written as PNG files for a person to look at
// (scripts/popover-screens.sh). The pairing code is a stand-in here; the application draws
// the real one.
#include "FakePopoverEngine.hpp"

#include "QuorlinCore/Crypto/IrohIdentityError.hpp"
#include "QuorlinCore/Crypto/KeychainStatus.hpp"
#include "QuorlinCore/Transport/TransportFailureMapper.hpp"
#include "QuorlinHost/Popover/PopoverController.hpp"
#include "VeskDesign/VeskAppearance.hpp"
#include "VeskDesign/VeskTypography.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdio>
#include <functional>

// The QML modules are linked into the program and must be imported so the view can resolve the
// Vesk and popover QML types.
Q_IMPORT_QML_PLUGIN(VeskPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_PopoverPlugin)

using namespace quorlin;
using quorlin::test::FakePopoverEngine;

namespace {

// One captured state: arrange fills the engine before the controller is built, and act runs once
// the window is exposed.
struct Screen {
    const char* name;
    std::function<void(FakePopoverEngine&)> arrange;
    // Runs on the controller once the view shows.
    std::function<void(PopoverController&)> act;
    // Also writes the connection details window.
    bool details = false;
};

// Same shape as the tests' pendingDevice: a random ID, the name, and a 32-byte key made of one
// repeated byte.
PairingRequest device(std::string name, std::uint8_t key) {
    return {Uuid::random(), std::move(name), Bytes(32, key), std::nullopt};
}

// Builds an enabled remote host with a fresh random ID around the given connection.
RemoteHostConfig host(std::string name, ConnectionConfig connection) {
    RemoteHostConfig config;
    config.id = Uuid::random();
    config.name = std::move(name);
    config.connection = std::move(connection);
    config.enabled = true;
    return config;
}

// A pairing payload with one loopback address and a 64-character node ID, small enough for the
// popover to draw as a code.
PairingPayload payload() {
    return PairingPayload::make(Uuid::random(), "studio", Bytes(32, 7),
                                IrohNodeAddress{std::string(64, 'a'), std::nullopt, {"127.0.0.1:7000"}},
                                std::nullopt, std::nullopt, "token");
}

// Fills every section at once: two pending devices, three sessions with the agent session focused,
// two remote hosts, a pairing payload and a ready encrypted session; approvedDevice hides the
// companion section.
void busy(FakePopoverEngine& engine) {
    engine.pending = {device("Ada's iPhone", 1), device("Studio iPad", 2)};
    const SessionSummary terminal{Uuid::random(), "Terminal", SessionKind::terminal, "/home/ada", true};
    const SessionSummary codex{Uuid::random(), "Codex", SessionKind::agent, "/home/ada/src/quorlin", true};
    const SessionSummary claude{Uuid::random(), "Claude Code", SessionKind::agent,
                                "build-box:/home/ada/projects/a-rather-long-folder-name/that-goes-on", false};
    engine.sessionList = {terminal, codex, claude};
    engine.focused = codex.id;
    engine.hosts = {
        host("build-box", ConnectionConfig{ConnectionConfig::SSHTunnelToHTTP{
                              SSHSpec{"build-box", "ada", 8080, 18080}, "http://127.0.0.1:18080"}}),
        host("Grafana", ConnectionConfig{ConnectionConfig::DirectHTTP{"http://grafana.lan:3000"}})};
    engine.payload = payload();
    engine.diagnostic.phase = TransportDiagnosticPhase::encryptedSessionReady;
    engine.approvedDevice = true;
}

// Waits for pending polish so layouts are final, then drains the event queue before reading the
// pixels.
QImage grab(QQuickWindow& window) {
    QQuickTest::qWaitForPolish(&window);
    QCoreApplication::processEvents();
    return window.grabWindow();
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform and the software renderer let this run without a display or a GPU;
    // both take effect only if set before the QGuiApplication exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    // Registers the design system's bundled fonts before any view is created.
    vesk::VeskTypography::registerBundledFonts();
    // Exactly one argument, the output folder; anything else exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: popover-screens <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // mkpath creates the folder and any missing parents and succeeds if it already exists.
    QDir().mkpath(folder.path());

    // Each entry gives one PNG per appearance, named name-appearance, plus a -sheet PNG when
    // details is set.
    const Screen screens[] = {
        {"empty", [](FakePopoverEngine&) {}, {}},
        {"busy",
         [](FakePopoverEngine& e) {
             busy(e);
             // The removal failure set here, with act's remove call, puts an error banner over the
             // busy state.
             e.removeFailure = std::make_exception_ptr(std::runtime_error("Permission denied"));
         },
         [](PopoverController& c) {
             // The ID is new and random; the engine's removeFailure makes the call throw, and the
             // banner names the host given here.
             c.removeRemoteHost(QString::fromStdString(Uuid::random().string()), QStringLiteral("build-box"));
         }},
        {"direct-only", [](FakePopoverEngine& e) { e.relay = RelayConfiguration::disabled(); }, {}},
        {"self-host",
         [](FakePopoverEngine& e) {
             e.relay = RelayConfiguration::selfHosted("https://relay.example.net/", "t0k3n");
         },
         [](PopoverController& c) { c.chooseRelay(PopoverController::RelaySelfHosted); }},
        {"render-failed",
         [](FakePopoverEngine& e) {
             auto p = payload();
             // A 3000-character token makes the payload too large to draw, which gives the
             // could-not-render message instead of a code.
             p.relayAuthToken = std::string(3000, 'x');
             e.payload = p;
         },
         {}},
        {"no-keyring",
         [](FakePopoverEngine& e) {
             // The mapper turns an unavailable-keychain error at endpoint bind into the failure
             // code and detail the diagnostic shows.
             const auto failure = TransportFailureMapper::map(
                 std::make_exception_ptr(IrohIdentityError::keychain(keychainStatus::unavailable)),
                 TransportFailureStage::endpointBind, ConfiguredRelayPosture::n0Default);
             e.diagnostic.phase = TransportDiagnosticPhase::failed;
             e.diagnostic.failureCode = failure.code;
             e.diagnostic.sanitizedDetail = failure.detail;
         },
         {}},
        {"waiting-keyring",
         [](FakePopoverEngine& e) {
             // With no payload and the keyring busy, the pairing section shows its waiting state.
             e.payload.reset();
             e.keyringBusy = true;
         },
         {}},
        {"reset-confirm", busy, [](PopoverController& c) { c.requestResetPairing(); }},
        {"details-failed",
         [](FakePopoverEngine& e) {
             e.diagnostic.phase = TransportDiagnosticPhase::failed;
             e.diagnostic.failureCode = TransportFailureCode::relayUnreachable;
             e.diagnostic.sanitizedDetail =
                 "The relay could not be reached. Check the relay address and your network.";
             // Retry figures are set so the details window has a retry count and a backoff to
             // show.
             e.diagnostic.retryCount = 3;
             e.diagnostic.retryBackoffSeconds = 8;
         },
         [](PopoverController& c) { c.openConnectionDetail(); }, true},
        {"details-ready",
         [](FakePopoverEngine& e) {
             busy(e);
             e.diagnostic.selectedPath = SelectedTransportPath::direct;
             e.diagnostic.selectedPathRTTMilliseconds = 42;
             // The diagnostic's own update time is used as the last success, so the two times
             // agree.
             e.diagnostic.lastSuccessfulConnectionTime = e.diagnostic.updatedAt;
             e.diagnostic.advertisedCapabilities = {true, true};
         },
         [](PopoverController& c) { c.openConnectionDetail(); }, true},
    };

    // Counts saved PNGs; the exit code is 1 only when none was written.
    int written = 0;
    for (const char* appearance : {"dark", "light"}) {
        // The appearance override is global, so it is set once before each round of screens.
        vesk::VeskAppearance::instance().setOverrideName(QString::fromLatin1(appearance));
        for (const auto& screen : screens) {
            // A fresh settings folder for each screen keeps one screen's saved choices out of the
            // next.
            QTemporaryDir settings;
            FakePopoverEngine engine;
            screen.arrange(engine);
            // Every agent but opencode counts as installed, so the launch section has tiles.
            const auto installed = [](AgentKind kind) { return kind != AgentKind::opencode; };
            PopoverController controller(
                &engine,
                std::make_unique<QSettings>(settings.filePath(QStringLiteral("s.ini")), QSettings::IniFormat),
                installed);
            QQuickView view;
            // The window takes the root item's size, so each image is exactly as big as the
            // popover.
            view.setResizeMode(QQuickView::SizeViewToRootObject);
            // Initial properties hand the controller to the root item before its bindings first
            // run.
            view.setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(&controller)}});
            view.setSource(QUrl::fromLocalFile(QStringLiteral(POPOVER_HARNESS_QML)));
            view.show();
            // A window that is never exposed is reported on stderr but still grabbed.
            if (!QTest::qWaitForWindowExposed(&view))
                std::fprintf(stderr, "%s: the window was never exposed\n", screen.name);
            if (screen.act)
                screen.act(controller);
            // The short wait gives changes made by act time to reach the views before the grab.
            QTest::qWait(50);
            const QString base =
                QStringLiteral("%1-%2").arg(QLatin1String(screen.name), QLatin1String(appearance));
            if (grab(view).save(folder.filePath(base + QStringLiteral(".png"))))
                ++written;
            if (screen.details) {
                // The details window is looked up among the root item's children and saved only if
                // it exists and gets exposed.
                if (auto* sheet =
                        view.rootObject()->findChild<QQuickWindow*>(QStringLiteral("connectionDetails"));
                    sheet && QTest::qWaitForWindowExposed(sheet) &&
                    grab(*sheet).save(folder.filePath(base + QStringLiteral("-sheet.png"))))
                    ++written;
            }
        }
    }
    std::printf("%d screenshots in %s\n", written, qPrintable(folder.absolutePath()));
    return written > 0 ? 0 : 1;
}
