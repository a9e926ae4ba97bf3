/*
 * Builds the desktop presence around one QML engine. The constructor feeds AppState's change
 * signals to PopoverStatus and HostControllerEngine, whose settings hooks call back into AppState.
 * setupMenuBar shows the tray at once, or polls until one appears, or after the wait opens the
 * popover as an ordinary window. In tray mode, trayActivated picks between the menu and the
 * popover, and a focus-change handler hides the popover and records the hide in the deactivation
 * guard, so that the same click does not reopen it.
 */
#include "QuorlinHost/MenuBarCoordinator.hpp"

#include "QuorlinHost/AppState.hpp"
#include "QuorlinHost/AppTexts.hpp"
#include "QuorlinHost/PopoverStatus.hpp"
#include "QuorlinHost/QRImageProvider.hpp"
#include "QuorlinHost/TrayGlyph.hpp"

#include "QuorlinHost/Popover/HostControllerEngine.hpp"
#include "QuorlinHost/Popover/PopoverController.hpp"

#include "VeskDesign/VeskAppearance.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace quorlin {

namespace {

// The gap between the icon and the popover, in logical pixels.
constexpr int anchorGap = 4;
// How often the tray's presence is checked while waiting for one.
constexpr int trayPollMilliseconds = 250;

// Passes the size explicitly, since a string_view need not end in a zero.
QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), qsizetype(value.size()));
}

} // namespace

// status_, popoverEngine_ and popoverController_ are Qt children of this object. The QML engine
// takes ownership of the image provider.
MenuBarCoordinator::MenuBarCoordinator(AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState), status_(new PopoverStatus(appState.controller(), this)),
      engine_(std::make_unique<QQmlEngine>()) {
    // Every AppState change refreshes both the status and the popover engine; launch-at-login
    // changes reach only the popover engine.
    connect(&appState_, &AppState::changed, status_, &PopoverStatus::refresh);
    HostControllerEngine::ApplicationHooks hooks;
    hooks.launchAtLogin = [this] { return appState_.launchAtLogin(); };
    hooks.waitsForKeyring = [this] { return appState_.waitsForKeyring(); };
    hooks.setLaunchAtLogin = [this](bool enabled) { appState_.setLaunchAtLogin(enabled); };
    hooks.sendTestNotification = [this] { appState_.sendTestNotification(); };
    popoverEngine_ = new HostControllerEngine(appState_.controller(), std::move(hooks), this);
    connect(&appState_, &AppState::changed, popoverEngine_, [this] { popoverEngine_->notifyChanged(); });
    connect(&appState_, &AppState::launchAtLoginChanged, popoverEngine_,
            [this] { popoverEngine_->notifyChanged(); });
    popoverController_ = new PopoverController(popoverEngine_, nullptr, {}, this);
    engine_->addImageProvider(QRImageProvider::providerID, new QRImageProvider(status_));
}

MenuBarCoordinator::~MenuBarCoordinator() {
    // Views go before the engine that runs them.
    popover_.reset();
}

void MenuBarCoordinator::setupMenuBar() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        showTray();
        return;
    }
    // A panel started with the same session may come up after this program.
    trayWaited_.start();
    // The timer is a child of this object; once it decides, it is stopped, not deleted.
    trayWait_ = new QTimer(this);
    trayWait_->setInterval(trayPollMilliseconds);
    connect(trayWait_, &QTimer::timeout, this, [this] {
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            trayWait_->stop();
            showTray();
        } else if (trayWaited_.elapsed() >= trayWaitMilliseconds) {
            trayWait_->stop();
            openOrdinaryWindow();
        }
    });
    trayWait_->start();
}

void MenuBarCoordinator::showTray() {
    menu_ = std::make_unique<QMenu>();
    connect(menu_->addAction(text(AppTexts::aboutMenuEntry)), &QAction::triggered, this,
            &MenuBarCoordinator::showAbout);
    menu_->addSeparator();
    auto* quit = menu_->addAction(text(AppTexts::quitMenuEntry));
    quit->setShortcut(QKeySequence::Quit);
    // Queued, so quit runs on a later turn of the event loop, after the triggered signal's
    // handlers return.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip(text(AppTexts::applicationName));
    // The menu is opened here, not by the tray: an open popover must go first, or its losing
    // the focus to the menu takes the menu down with it.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &MenuBarCoordinator::trayActivated);
    updateGlyph();
    connect(&vesk::VeskAppearance::instance(), &vesk::VeskAppearance::changed, this,
            &MenuBarCoordinator::updateGlyph);
    tray_->show();
    // The tray's view is made hidden; togglePopover positions and shows it.
    makePopoverView(false);
}

void MenuBarCoordinator::openOrdinaryWindow() {
    std::fprintf(stderr, "%s\n", AppTexts::noTray.data());
    std::fflush(stderr);
    auto* window = makePopoverView(true);
    window->show();
}

QQuickView* MenuBarCoordinator::makePopoverView(bool ordinaryWindow) {
    // Each call replaces any earlier view, and every view shares engine_ and its image provider.
    popover_ = std::make_unique<QQuickView>(engine_.get(), nullptr);
    popover_->setTitle(text(AppTexts::applicationName));
    popover_->setColor(Qt::transparent);
    popover_->setResizeMode(QQuickView::SizeViewToRootObject);
    // Set before setSource, so that the root object is created with these properties.
    popover_->setInitialProperties({{"status", QVariant::fromValue(static_cast<QObject*>(status_))},
                                    {"controller", QVariant::fromValue(popoverController_)}});
    popover_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorlin/Host/qml/PopoverWindow.qml")));
    if (ordinaryWindow) {
        popover_->setFlags(Qt::Window);
        // Closing the window hides it; with nothing else on screen, that ends the program.
        connect(popover_.get(), &QWindow::visibleChanged, qApp, [](bool visible) {
            if (!visible)
                QCoreApplication::quit();
        });
    } else {
        // A tool window: no taskbar entry, above other windows, no frame.
        popover_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
            // Transient: interacting anywhere else closes it; its own windows (the connection
            // details) keep it open.
            if (popover_ && popover_->isVisible() && focused != popover_.get() &&
                !(focused && focused->transientParent() == popover_.get())) {
                popover_->hide();
                // The guard gets the icon's rectangle and the cursor at the moment of hiding, so
                // that it can recognize the click on the icon that took the focus.
                deactivationGuard_.popoverDeactivated(tray_ ? tray_->geometry() : QRect(), QCursor::pos(),
                                                      PopoverDeactivationGuard::Clock::now());
            }
        });
    }
    return popover_.get();
}

void MenuBarCoordinator::trayActivated(QSystemTrayIcon::ActivationReason reason) {
    // A Ctrl-click counts as a context click.
    if (reason == QSystemTrayIcon::Context ||
        (reason == QSystemTrayIcon::Trigger &&
         QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier))) {
        showContextMenu();
        return;
    }
    // Other reasons, such as a double or middle click, are ignored.
    if (reason != QSystemTrayIcon::Trigger)
        return;
    // A trigger that arrives right after the focus handler hid the popover is the click that hid
    // it, so the popover is not toggled back open.
    if (deactivationGuard_.swallowsActivation(PopoverDeactivationGuard::Clock::now()))
        return;
    togglePopover();
}

void MenuBarCoordinator::showContextMenu() {
    // The cursor is read now, before the deferred popup, so that the menu opens where the click
    // was.
    const QPoint at = QCursor::pos();
    if (popover_ && popover_->isVisible())
        popover_->hide();
    // On the next turn, once the popover has let go of the focus.
    QTimer::singleShot(0, this, [this, at] { menu_->popup(at); });
}

bool MenuBarCoordinator::isPopoverVisible() const {
    return popover_ && popover_->isVisible();
}

void MenuBarCoordinator::togglePopover() {
    if (!popover_)
        return;
    if (popover_->isVisible()) {
        popover_->hide();
        return;
    }
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    const QPoint cursor = QCursor::pos();
    // The icon's centre picks the screen, or the cursor when the tray gives no geometry. Failing
    // that, the primary screen is used, then a fixed 1280×800 area.
    QScreen* screen = QGuiApplication::screenAt(icon.isValid() ? icon.center() : cursor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    popover_->setPosition(popoverPosition(icon, cursor, popover_->size(), available));
    popover_->show();
    popover_->raise();
    popover_->requestActivate();
}

QPoint MenuBarCoordinator::popoverPosition(const QRect& icon, const QPoint& cursor, const QSize& size,
                                           const QRect& available) {
    // An empty or invalid icon rectangle is replaced by a 1×1 rectangle at the cursor.
    const QRect anchor = icon.isValid() && !icon.isEmpty() ? icon : QRect(cursor, QSize(1, 1));
    int x = anchor.center().x() - size.width() / 2;
    // Example: icon QRect(1900,0,24,24), size 360×500, free area 1920×1080 at the origin. The
    // centre is (1911,11), in the upper half, so y=23+1+4=28. x=1911-180=1731 is clamped to
    // 1920-360=1560, giving (1560,28).
    int y = anchor.center().y() < available.center().y() ? anchor.bottom() + 1 + anchorGap
                                                         : anchor.top() - anchorGap - size.height();
    // The max keeps the clamp's bounds ordered when the popover is wider or taller than the free
    // area; it then sits at the left or top edge.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

QString MenuBarCoordinator::aboutText() {
    return text(AppTexts::applicationName) + QStringLiteral(" ") + text(AppTexts::applicationVersion);
}

void MenuBarCoordinator::showAbout() {
    QMessageBox::about(nullptr, text(AppTexts::aboutTitle), aboutText());
}

void MenuBarCoordinator::updateGlyph() {
    // Called when the tray is set up and on every appearance change; without a tray there is
    // nothing to update.
    if (tray_)
        tray_->setIcon(TrayGlyph::icon(vesk::VeskAppearance::instance().current()));
}

} // namespace quorlin
