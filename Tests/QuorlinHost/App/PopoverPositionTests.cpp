// Where the popover opens: next to the tray icon, or at the cursor when the tray does not say
// where its icon is, always inside the screen's free area.

#include "QuorlinHost/MenuBarCoordinator.hpp"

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

} // namespace
