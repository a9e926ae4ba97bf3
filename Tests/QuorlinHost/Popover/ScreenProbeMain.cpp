// popover-probe <screenshot.png> <x> <y> <width> <height> [dark|light] [<least width>]: finds
// the list rows of the popover in a screenshot, for the whole-program test to click their
// buttons. A row starts with a line of the rows' fill colour nearly as wide as the popover's
// content (or at least <least width> pixels) and goes on while its left padding has that colour.
// One line per row, top to bottom: "<left> <top> <right> <bottom>" in screen coordinates. Every
// row's buttons sit at its right end, 8 points in.

#include "VeskDesign/VeskColors.hpp"

#include <QColor>
#include <QImage>
#include <QRect>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

int main(int argc, char** argv) {
    if (argc < 6 || argc > 8) {
        std::fprintf(stderr, "usage: popover-probe <screenshot.png> <x> <y> <width> <height> [dark|light] "
                             "[<least width>]\n");
        return 2;
    }
    const QImage screen(QString::fromLocal8Bit(argv[1]));
    if (screen.isNull()) {
        std::fprintf(stderr, "popover-probe: cannot read %s\n", argv[1]);
        return 1;
    }
    const QRect area = QRect(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]))
                           .intersected(screen.rect());
    const auto appearance =
        argc > 6 && std::string_view(argv[6]) == "light" ? vesk::Appearance::light : vesk::Appearance::dark;
    const QRgb fill = vesk::VeskColors::ink2.resolved(appearance).rgb() & 0xFFFFFF;
    // The content is 380 - 2 * 24 = 332 points wide; a row's fill spans all of it but its border.
    // Narrower ink2 areas (the badge, the launch tiles, the relay segments) stay below this.
    const int minimumRun = argc > 7 ? std::atoi(argv[7]) : 300;

    const auto isFill = [&](int x, int y) { return (screen.pixel(x, y) & 0xFFFFFF) == fill; };
    // The widest run of the fill on a line: {start, end} (end excluded).
    const auto widestRun = [&](int y) {
        int runStart = -1, bestStart = 0, bestEnd = 0;
        for (int x = area.left(); x <= area.right() + 1; ++x) {
            const bool inFill = x <= area.right() && isFill(x, y);
            if (inFill && runStart < 0)
                runStart = x;
            if (!inFill && runStart >= 0) {
                if (x - runStart > bestEnd - bestStart) {
                    bestStart = runStart;
                    bestEnd = x;
                }
                runStart = -1;
            }
        }
        return std::pair{bestStart, bestEnd};
    };
    // A row starts with its top padding, a line of fill across the whole row; it goes on for as
    // long as its left padding is fill (its text and buttons break the lines in between).
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto [start, end] = widestRun(y);
        if (end - start < minimumRun)
            continue;
        int bottom = y;
        while (bottom + 1 <= area.bottom() && isFill(start + 2, bottom + 1))
            ++bottom;
        std::printf("%d %d %d %d\n", start, y, end - 1, bottom);
        y = bottom;
    }
    return 0;
}
