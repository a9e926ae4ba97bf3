// The tray glyph's colours in both appearances, probed on solid parts of the drawing.

#include "TestApplication.hpp"

#include "QuorlinHost/TrayGlyph.hpp"

#include "VeskDesign/VeskTypography.hpp"

#include <QColor>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorlin;
using namespace quorlin::testing;

namespace {

// Within a few steps of each channel: the probes sit on antialiased shapes.
void expectNear(QColor actual, std::uint32_t hex, const char* where) {
    const QColor expected = QColor::fromRgb(hex);
    EXPECT_LE(std::abs(actual.red() - expected.red()), 4) << where << " " << actual.name().toStdString();
    EXPECT_LE(std::abs(actual.green() - expected.green()), 4) << where << " " << actual.name().toStdString();
    EXPECT_LE(std::abs(actual.blue() - expected.blue()), 4) << where << " " << actual.name().toStdString();
}

TEST(TrayGlyph, DrawsFrameFillAndMarkInTheColoursOfEachAppearance) {
    testApplication();
    vesk::VeskTypography::registerBundledFonts();
    struct Case {
        vesk::Appearance appearance;
        std::uint32_t frame;
        std::uint32_t fill;
        std::uint32_t mark;
    };
    const Case cases[] = {
        {vesk::Appearance::dark, 0xD4A88A, 0x100D09, 0xD4A88A},
        {vesk::Appearance::light, 0xA9744F, 0xFFFFFF, 0x835335},
    };
    // At 4 pixels per logical pixel: the frame's stroke is 6 pixels wide around x = 3.
    constexpr int side = 72;
    for (const auto& c : cases) {
        const QImage image = TrayGlyph::render(c.appearance, side);
        ASSERT_EQ(image.size(), QSize(side, side));
        expectNear(image.pixelColor(3, side / 2), c.frame, "frame");
        expectNear(image.pixelColor(10, 24), c.fill, "fill");
        // The barbell's bar, 3.6 pixels thick along y = 16.
        expectNear(image.pixelColor(side / 2, 16), c.mark, "mark");
        // Outside the rounded corner nothing is drawn.
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    }
}

TEST(TrayGlyph, IconHoldsTheSizesTraysAskFor) {
    testApplication();
    const QIcon icon = TrayGlyph::icon(vesk::Appearance::dark);
    for (const int side : {16, 22, 24, 32, 48, 64})
        EXPECT_TRUE(icon.availableSizes().contains(QSize(side, side))) << side;
}

} // namespace
