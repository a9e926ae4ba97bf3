#pragma once

#include "QuorlinHost/PopoverDeactivationGuard.hpp"

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;
class QQmlEngine;
class QQuickView;
class QScreen;
class QTimer;

namespace quorlin {

class AppState;
class HostControllerEngine;
class PopoverController;
class PopoverStatus;

// The application's presence on the desktop: the tray icon with its glyph and its two-entry
// menu, and the popover, a frameless window opened next to the icon (at the cursor when the
// tray does not say where the icon is). A plain click toggles the popover; the context click
// opens the menu. Where the desktop has no tray, the popover's content opens as an ordinary
// window instead, and closing it quits. Main thread only.
class MenuBarCoordinator : public QObject {
    Q_OBJECT

public:
    // How long a tray may take to appear after start-up before the ordinary window opens.
    static constexpr int trayWaitMilliseconds = 5000;

    MenuBarCoordinator(AppState& appState, QObject* parent = nullptr);
    ~MenuBarCoordinator() override;

    // Shows the tray icon, or the ordinary window when no tray appears in time.
    void setupMenuBar();

    void togglePopover();
    bool isPopoverVisible() const;

    // The About box's text: the application's name and the project's version.
    static QString aboutText();

    // Where a popover of `size` goes for an icon at `icon` (or, when that is empty, the cursor
    // at `cursor`) on a screen whose free area is `available`: below an icon in the upper half
    // of the screen, above one in the lower half, kept inside the free area.
    static QPoint popoverPosition(const QRect& icon, const QPoint& cursor, const QSize& size,
                                  const QRect& available);

private:
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    // The two-entry menu at the cursor.
    void showContextMenu();
    void showTray();
    void openOrdinaryWindow();
    void showAbout();
    void updateGlyph();
    QQuickView* makePopoverView(bool ordinaryWindow);

    AppState& appState_;
    PopoverStatus* status_;
    // The popover's engine and controller, which outlive every opening of the popover.
    HostControllerEngine* popoverEngine_ = nullptr;
    PopoverController* popoverController_ = nullptr;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QQuickView> popover_;
    QTimer* trayWait_ = nullptr;
    QElapsedTimer trayWaited_;
    // A click on the icon first takes the focus away, and that same click must not open it again.
    PopoverDeactivationGuard deactivationGuard_;
};

} // namespace quorlin
