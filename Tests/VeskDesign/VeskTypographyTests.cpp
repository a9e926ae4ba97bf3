/*
 * Checks the typography styles once the shipped fonts are registered. The suite setup registers
 * them before any style is read, because a style keeps the family chosen at its first read. The
 * tests check the family names, what each style resolves to through QFontInfo, display at any
 * size, and the kicker style's tracking and capitals. The last test checks which files
 * registerFontsFrom accepts from a folder, in what order, and that registering a second time adds
 * nothing.
 */
#include "VeskDesign/VeskTypography.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The shipped fonts, registered once for this program before any style is read.
class VeskTypographyTest : public ::testing::Test {
protected:
    // This must run before the first style accessor, or that style would settle on a fallback
    // family and keep it.
    static void SetUpTestSuite() { VeskTypography::registerBundledFonts(); }
};

// A font's size in design points, whether it was set as pixels or as a fractional point size.
double designSize(const QFont& font) {
    // A font set in pixels returns that size directly. Otherwise points are converted with the
    // screen's logical DPI: 7.875 pt at 96 dpi gives 7.875 × 96 / 72 = 10.5.
    if (font.pixelSize() > 0)
        return font.pixelSize();
    return font.pointSizeF() * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72.0;
}

TEST_F(VeskTypographyTest, FamilyNames) {
    EXPECT_EQ(VeskTypography::displayFontName, "Instrument Serif");
    EXPECT_EQ(VeskTypography::bodyFontName, "Inter");
    EXPECT_EQ(VeskTypography::monoFontName, "JetBrains Mono");
}

// The cases hold references to the fonts the accessors return. The 1e-6 tolerance absorbs rounding
// in the point-to-pixel conversion, for example for the 10.5 kicker.
TEST_F(VeskTypographyTest, StylesResolveToTheShippedFamiliesAtTheirSizesAndWeights) {
    const struct {
        const char* name;
        const QFont& font;
        QString family;
        double size;
        QFont::Weight weight;
    } cases[] = {
        {"displayLarge", VeskTypography::displayLarge(), "Instrument Serif", 34, QFont::Normal},
        {"displayMedium", VeskTypography::displayMedium(), "Instrument Serif", 28, QFont::Normal},
        {"displaySmall", VeskTypography::displaySmall(), "Instrument Serif", 21, QFont::Normal},
        {"body", VeskTypography::body(), "Inter", 14, QFont::Light},
        {"bodyEmphasis", VeskTypography::bodyEmphasis(), "Inter", 14, QFont::Medium},
        {"caption", VeskTypography::caption(), "Inter", 12, QFont::Normal},
        {"kicker", VeskTypography::kicker(), "JetBrains Mono", 10.5, QFont::Medium},
        {"mono", VeskTypography::mono(), "JetBrains Mono", 12, QFont::Normal},
        {"monoSmall", VeskTypography::monoSmall(), "JetBrains Mono", 10, QFont::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QFontInfo info(c.font);
        EXPECT_EQ(info.family(), c.family);
        EXPECT_EQ(info.weight(), c.weight);
        EXPECT_NEAR(designSize(c.font), c.size, 1e-6);
        EXPECT_FALSE(info.italic());
    }
}

// display(n) builds a new font in the display family at a pixel size of n.
TEST_F(VeskTypographyTest, DisplayAtAnySizeUsesTheDisplayFamily) {
    const QFont font = VeskTypography::display(17);
    EXPECT_EQ(QFontInfo(font).family(), "Instrument Serif");
    EXPECT_EQ(QFontInfo(font).pixelSize(), 17);
}

// The style uses absolute letter spacing of 3.5 and all capitals, on top of the kicker's mono
// family, Medium weight and 10.5 design size.
TEST_F(VeskTypographyTest, KickerStyleIsTrackedUpperCaseMono) {
    const QFont& font = VeskTypography::kickerStyle();
    EXPECT_EQ(QFontInfo(font).family(), "JetBrains Mono");
    EXPECT_EQ(font.weight(), QFont::Medium);
    EXPECT_EQ(font.capitalization(), QFont::AllUppercase);
    EXPECT_EQ(font.letterSpacingType(), QFont::AbsoluteSpacing);
    EXPECT_DOUBLE_EQ(font.letterSpacing(), 3.5);
    EXPECT_NEAR(designSize(font), 10.5, 1e-6);
}

TEST_F(VeskTypographyTest, RegistrationTakesTheNamedFilesInOrderAndSkipsWhatItCannotUse) {
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto copy = [&](const QString& from, const QString& to) {
        ASSERT_TRUE(QFile::copy(from, dir.filePath(to))) << to.toStdString();
    };
    // Both extensions of one family, a further face, a file of no family, and a broken file.
    copy(":/vesk/fonts/Inter.otf", "Inter.otf");
    // Inter.ttf holds the Medium face's data, so the two files of one name register different
    // faces rather than a duplicate.
    copy(":/vesk/fonts/Inter-Medium.otf", "Inter.ttf");
    copy(":/vesk/fonts/Inter-Light.otf", "Inter-Light.otf");
    copy(":/vesk/fonts/Inter.otf", "Other.otf");
    QFile broken(dir.filePath("JetBrainsMono.ttf"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a font");
    broken.close();

    // The result lists Inter.ttf before Inter.otf and then Inter-Light.otf. Other.otf is absent
    // even though it is a valid copy of Inter, and the broken JetBrainsMono.ttf is skipped.
    const QStringList first = VeskTypography::registerFontsFrom(dir.path());
    EXPECT_EQ(first, (QStringList{dir.filePath("Inter.ttf"), dir.filePath("Inter.otf"),
                                  dir.filePath("Inter-Light.otf")}));

    // Files already registered are not registered again: a second pass over the folder returns
    // nothing, and a second bundled registration leaves the family list unchanged.
    const QStringList familiesBefore = QFontDatabase::families();
    EXPECT_TRUE(VeskTypography::registerFontsFrom(dir.path()).isEmpty());
    VeskTypography::registerBundledFonts();
    EXPECT_EQ(QFontDatabase::families(), familiesBefore);
}

} // namespace
} // namespace vesk
