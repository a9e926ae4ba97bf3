// Where the popover opens: next to the tray icon, or at the cursor when the tray does not say
// where its icon is, always inside the screen's free area.

#include "QuorlinHost/MenuBarCoordinator.hpp"
#include "QuorlinHost/PopoverDeactivationGuard.hpp"

#include <gtest/gtest.h>

using namespace quorlin;

namespace {

TEST(PopoverPosition, OpensNextToTheIconOrAtTheCursorInsideTheFreeArea) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(380, 500);
    struct Case {
        const char* name;
        QRect icon;
        QPoint cursor;
        QPoint expected;
    };
    const Case cases[] = {
        // A panel at the top right: below the icon, pushed left to stay on screen.
        {"top right icon", QRect(1257, 1, 22, 30), QPoint(5, 5), QPoint(900, 35)},
        // A panel at the bottom: above the icon, centred on it.
        {"bottom icon", QRect(600, 770, 24, 24), QPoint(5, 5), QPoint(421, 266)},
        // No icon geometry (a StatusNotifierItem tray): at the cursor, below it in the upper half.
        {"unknown icon", QRect(), QPoint(100, 10), QPoint(0, 15)},
        {"unknown icon, lower half", QRect(), QPoint(1000, 790), QPoint(810, 286)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuBarCoordinator::popoverPosition(c.icon, c.cursor, size, screen), c.expected) << c.name;
    }
}

// Which click on the icon a closing of the popover by its losing the focus swallows: only the one
// that closed it, the press on the icon itself. A popover closed by another window taking the focus
// (the keyring's prompt) or by a click beside the icon opens at the next click on the icon,
// however soon it comes.
TEST(PopoverDeactivationGuard, SwallowsOnlyTheActivationOfTheClickOnTheIconThatClosedThePopover) {
    using namespace std::chrono_literals;
    using Clock = PopoverDeactivationGuard::Clock;
    const QRect icon(1257, 1, 22, 30);
    struct Case {
        const char* name;
        QRect icon;
        QPoint cursor; // when the popover lost the focus
        std::chrono::milliseconds activationAfter;
        bool swallowed;
    };
    const Case cases[] = {
        {"press on the icon, its activation", icon, QPoint(1268, 16), 20ms, true},
        {"press on the icon's edge", icon, QPoint(1257, 1), 20ms, true},
        {"another window took the focus, cursor on the popover", icon, QPoint(1000, 300), 20ms, false},
        {"click on the tray beside the icon", icon, QPoint(1253, 10), 20ms, false},
        {"press on the icon, a later click", icon, QPoint(1268, 16), 300ms, false},
        // Where the tray does not say where its icon is, any click could have been on it.
        {"unknown icon geometry", QRect(), QPoint(100, 10), 20ms, true},
    };
    for (const auto& c : cases) {
        PopoverDeactivationGuard guard;
        const auto closed = Clock::now();
        guard.popoverDeactivated(c.icon, c.cursor, closed);
        EXPECT_EQ(guard.swallowsActivation(closed + c.activationAfter), c.swallowed) << c.name;
        EXPECT_FALSE(guard.swallowsActivation(closed + c.activationAfter + 10ms))
            << c.name << ": a second click was swallowed too";
    }
}

} // namespace
