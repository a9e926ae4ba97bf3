// quorlin-host: the host in the desktop's tray. Options: --help and --version only.

#include "QuorlinHost/AppState.hpp"
#include "QuorlinHost/AppTexts.hpp"
#include "QuorlinHost/KeyringActivity.hpp"
#include "QuorlinHost/LaunchAtLogin.hpp"
#include "QuorlinHost/MenuBarCoordinator.hpp"
#include "QuorlinHost/NotificationService.hpp"
#include "QuorlinHost/QtMainExecutor.hpp"
#include "QuorlinHost/SessionInstance.hpp"

#include "QuorlinCore/Crypto/FirstLoadedSecretKey.hpp"
#include "QuorlinCore/Crypto/IrohIdentity.hpp"
#include "QuorlinCore/Crypto/PairingIdentityStore.hpp"
#include "QuorlinCore/Crypto/SystemKeychain.hpp"
#include "QuorlinCore/Host/HostController.hpp"
#include "QuorlinCore/Host/HostInfo.hpp"
#include "QuorlinCore/Host/HostProcess.hpp"
#include "QuorlinCore/Models/HostSettingsStore.hpp"
#include "QuorlinCore/Transport/LiveIrohEndpoint.hpp"

#include "VeskDesign/VeskTypography.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(VeskPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_PopoverPlugin)

namespace {

using namespace quorlin;

// Keychain service of the host's pairing identity.
constexpr std::string_view pairingKeychainService = "com.ruvo.quorlin.pairing";
// How long a device that moved to a new relay may keep using the old session.
constexpr std::chrono::seconds relayHandoffGrace{10};

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// The popover opens next to the tray icon, which only X11 lets a window do; on a Wayland session
// with XWayland the program therefore runs on X11 on purpose, unless the user chose a platform.
// Left to itself, Qt would first look for its Wayland plugin and say it is missing. That plugin is
// not one of the program's dependencies, so a choice that names Wayland (which many Wayland
// desktops make for the whole session, alone or before xcb) counts as none: Qt would abort on it.
void preferX11() {
    const std::string_view platform = environment("QT_QPA_PLATFORM");
    bool namesWayland = false;
    for (std::size_t start = 0; start < platform.size();) {
        const auto end = std::min(platform.find(';', start), platform.size());
        namesWayland = namesWayland || platform.substr(start, end - start).starts_with("wayland");
        start = end + 1;
    }
    if (namesWayland)
        ::unsetenv("QT_QPA_PLATFORM");
    if (environment("QT_QPA_PLATFORM").empty() && !environment("DISPLAY").empty() &&
        (namesWayland || !environment("WAYLAND_DISPLAY").empty()))
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

// --help and --version answer, and anything else is refused, before the program starts: the
// exit status when the command line ends the program, none when it is to run. Qt's own -session
// (with which a desktop's session manager restores the program) is left to Qt.
std::optional<int> answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(AppTexts::usage.data(), stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("quorlin-host %s\n", AppTexts::applicationVersion.data());
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if ((argument == "-session" || argument == "--session") && i + 1 < argc) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "quorlin-host: unknown %s \"%s\"\n%s",
                     argument.starts_with("-") ? "option" : "argument", argv[i], AppTexts::usage.data());
        return 2;
    }
    return std::nullopt;
}

// Says, in one line, why the program cannot show anything; none when a display is there. Qt
// itself would abort with several lines about platform plugins.
const char* displayProblem() {
    const std::string_view platform = environment("QT_QPA_PLATFORM");
    const bool x11 = environment("DISPLAY").size() > 0;
    const bool wayland = environment("WAYLAND_DISPLAY").size() > 0;
    if (platform.empty() && !x11 && !wayland)
        return AppTexts::noDisplay.data();
    // Qt's Wayland plugin is not what the program runs on (nor one of its packages' dependencies):
    // on Wayland it needs XWayland's display.
    const bool usesXcb = platform.starts_with("xcb") || platform.empty();
    if (usesXcb) {
        if (!x11)
            return wayland ? AppTexts::needsXWayland.data() : AppTexts::noDisplay.data();
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const bool failed = xcb_connection_has_error(connection) != 0;
        xcb_disconnect(connection);
        if (failed)
            return AppTexts::cannotOpenDisplay.data();
    }
    return nullptr;
}

// SIGTERM, SIGINT and SIGHUP (the session ending, Ctrl-C) quit through the event loop, so the
// engine's shutdown runs as it does for Quit.
int signalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void quitOnSignals(QCoreApplication& app) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

// The host's endpoint as the product runs it: in the default relay setting it asks the router
// for a port mapping, unless QUORLIN_PORT_MAPPING=off (the whole-program tests set it, so they
// never ask a router of the machine they run on).
IrohSession::EndpointBinder hostEndpointBinder(std::shared_ptr<KeyringActivity> keyring) {
    LiveEndpointOptions options;
    const char* mapping = std::getenv("QUORLIN_PORT_MAPPING");
    options.portMapping = mapping == nullptr || std::strcmp(mapping, "off") != 0;
    return IrohSession::liveBinder(
        std::make_shared<FirstLoadedSecretKey>(
            [] { return IrohIdentity::loadOrCreateSecretKey(IrohIdentity::Role::host); }, keyring->around()),
        options);
}

// A later start in the session shows this host's window: the popover next to the tray icon, or
// the ordinary window where there is no tray, raised above the others.
void bringForward(MenuBarCoordinator& coordinator) {
    if (!coordinator.isPopoverVisible())
        coordinator.togglePopover();
    const QString title = QString::fromUtf8(AppTexts::applicationName);
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && window->title() == title) {
            window->raise();
            window->requestActivate();
        }
    }
}

// Says why this start does not run, one line from one of AppTexts' printf formats; the exit status.
template <class... Arguments> int refuseStart(std::string_view format, Arguments... arguments) {
    std::fprintf(stderr, format.data(), arguments...);
    std::fputc('\n', stderr);
    return 1;
}

// The program from the application's creation to its end; returns the exit status. `instance`:
// the user's lock, which this process holds.
int run(int argc, char** argv, const std::shared_ptr<KeyringActivity>& keyring, SessionInstance& instance) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quorlin");
    QApplication::setApplicationName("QuorlinHost");
    QApplication::setApplicationDisplayName(QString::fromUtf8(AppTexts::applicationName));
    QApplication::setApplicationVersion(QString::fromUtf8(AppTexts::applicationVersion));
    // The windows come and go; the program lives in the tray until Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnSignals(app);
    vesk::VeskTypography::registerBundledFonts();

    std::shared_ptr<HostController> controller;
    try {
        HostController::Environment environment;
        environment.main = std::make_shared<QtMainExecutor>();
        environment.keyringActivity = keyring->around();
        // The keyring may ask the user to create or unlock it and wait minutes for the answer:
        // the identity is read in the background, so the window and Quit work meanwhile.
        controller = HostController::createLoadingIdentity(
            HostInfo::machineName(),
            std::make_shared<PairingIdentityStore>(std::make_shared<SystemKeychain>(),
                                                   std::string(pairingKeychainService)),
            std::make_shared<HostSettingsStore>(HostSettingsStore::applicationSupportURL()), std::nullopt,
            hostEndpointBinder(keyring), relayHandoffGrace, std::move(environment));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "quorlin-host: the host engine could not start: %s\n", failure.what());
        return 1;
    }

    NotificationService notifications(QDBusConnection::sessionBus());
    AppState appState(controller, &notifications,
                      LaunchAtLogin(LaunchAtLogin::defaultEntryPath(),
                                    QCoreApplication::applicationFilePath().toStdString()),
                      keyring);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &appState, &AppState::shutdown);
    appState.start();

    MenuBarCoordinator coordinator(appState);
    coordinator.setupMenuBar();
    instance.answerLaterStarts(&coordinator, [&coordinator] { bringForward(coordinator); });
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = answerCommandLine(argc, argv))
        return *status;
    quorlin::configureHostProcess();
    preferX11();
    if (const char* problem = displayProblem()) {
        std::fprintf(stderr, "%s\n", problem);
        return 1;
    }
    // One host per user: a second start (from the menu while the one started at login runs, or
    // from another session of the same user) would bind a second endpoint with the same id and
    // approve devices on its own.
    auto claim = SessionInstance::claim(SessionInstance::runtimeFolder(), environment("DISPLAY"));
    switch (claim.outcome) {
    case SessionInstance::Outcome::first:
        break;
    case SessionInstance::Outcome::handedOver:
        return 0;
    case SessionInstance::Outcome::noAnswer:
        std::fprintf(stderr, "%s\n", AppTexts::runningHostSilent.data());
        return 1;
    case SessionInstance::Outcome::elsewhere:
        return refuseStart(AppTexts::runningHostElsewhere, claim.display.c_str());
    case SessionInstance::Outcome::noLock:
        return refuseStart(AppTexts::cannotLock, claim.path.c_str(), std::strerror(claim.error));
    case SessionInstance::Outcome::cannotListen:
        return refuseStart(AppTexts::cannotListen, claim.path.c_str(), std::strerror(claim.error));
    case SessionInstance::Outcome::folderNotPrivate:
        return refuseStart(AppTexts::folderNotPrivate, claim.path.c_str());
    }
    const auto keyring = std::make_shared<KeyringActivity>();
    const int status = run(argc, argv, keyring, *claim.instance);
    if (keyring->busy() || secretService::operationsInFlight()) {
        // A thread is still inside the keyring library, waiting on a prompt nobody answered. The
        // program's own objects are gone; the process-wide ones that remain would join that
        // thread or be torn down under it, so the process ends here without them.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
