// A program that never registers the shipped fonts: the display styles fall back to the serif
// system font (Instrument Serif is not installed on the system), and stay so once read.
#include "VeskDesign/VeskTypography.hpp"

#include <QFontInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(VeskFontFallback, DisplayStylesWithoutTheDisplayFamilyAreTheSerifSystemFont) {
    const QFont& large = VeskTypography::displayLarge();
    const QFontInfo info(large);
    EXPECT_NE(info.family(), VeskTypography::displayFontName);
    EXPECT_EQ(large.styleHint(), QFont::Serif);
    EXPECT_EQ(info.pixelSize(), 34);
    EXPECT_EQ(info.weight(), QFont::Normal);
    EXPECT_FALSE(info.italic());

    // A folder without the font files registers nothing and changes no choice.
    const QTemporaryDir empty;
    EXPECT_TRUE(VeskTypography::registerFontsFrom(empty.path()).isEmpty());
    EXPECT_NE(QFontInfo(VeskTypography::display(19)).family(), VeskTypography::displayFontName);
    EXPECT_EQ(QFontInfo(VeskTypography::display(19)).pixelSize(), 19);

    // Registered later, the family serves new display fonts, while the stored style keeps its choice.
    VeskTypography::registerBundledFonts();
    EXPECT_EQ(QFontInfo(VeskTypography::display(19)).family(), VeskTypography::displayFontName);
    EXPECT_NE(QFontInfo(VeskTypography::displayLarge()).family(), VeskTypography::displayFontName);
}

} // namespace
} // namespace vesk
