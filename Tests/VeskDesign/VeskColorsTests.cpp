/*
 * Checks the colour tokens and the helpers that build them. A table gives each token's 24-bit RGB
 * for dark and light and one opacity shared by both, and each row is checked through the token's
 * resolution. Further tests pin the byte-to-channel conversion, show that the top byte of a hex
 * value is ignored, and show that zero opacity gives a fully transparent colour.
 */
#include "VeskDesign/VeskColors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace vesk {
namespace {

// One table row: a name for the trace, the token, its 24-bit RGB in each appearance, and the alpha
// that both appearances share.
struct TokenCase {
    const char* name;
    AdaptiveColor token;
    std::uint32_t dark;
    std::uint32_t light;
    double alpha;
};

// The palette as designed; each row checks one token's three numbers through its resolution.
const TokenCase tokenCases[] = {
    {"ink0", VeskColors::ink0, 0x0B0907, 0xFAF7F2, 1},
    {"ink1", VeskColors::ink1, 0x100D09, 0xFFFFFF, 1},
    {"ink2", VeskColors::ink2, 0x16120D, 0xF4F0E8, 1},
    {"ink3", VeskColors::ink3, 0x1E1913, 0xEDE7DB, 1},
    {"paper", VeskColors::paper, 0xECE4D2, 0x1A1714, 1},
    {"paper2", VeskColors::paper2, 0xC9C0AC, 0x5A5247, 1},
    {"paper3", VeskColors::paper3, 0x948A77, 0x8A8170, 1},
    {"paper4", VeskColors::paper4, 0x5E574A, 0xA89E8C, 1},
    {"rule", VeskColors::rule, 0xECE4D2, 0x1A1714, 0.08},
    {"ruleStrong", VeskColors::ruleStrong, 0xECE4D2, 0x1A1714, 0.18},
    {"accent", VeskColors::accent, 0xD4A88A, 0x835335, 1},
    {"accentHover", VeskColors::accentHover, 0xB88872, 0x6E452C, 1},
    {"accentMuted", VeskColors::accentMuted, 0xD4A88A, 0x835335, 0.12},
    {"accentGlow", VeskColors::accentGlow, 0xD4A88A, 0x835335, 0.35},
    {"ember", VeskColors::ember, 0xD4A88A, 0xA9744F, 1},
    {"ember2", VeskColors::ember2, 0xB88872, 0x965F3D, 1},
    {"success", VeskColors::success, 0x4FA266, 0x3E8755, 1},
    {"destructive", VeskColors::destructive, 0xC8421F, 0xB23A1B, 1},
};

// Masks off the alpha byte of the QRgb value, so only the colour is compared with the table;
// opacity is checked separately through alphaF.
std::uint32_t rgbOf(const QColor& color) {
    return color.rgb() & 0xFFFFFF;
}

// QColor keeps 16 bits per channel.
constexpr double channelPrecision = 1.0 / 65535;

// The tolerance of one 16-bit step allows for alpha being stored in 16 bits; 0.08, for example, is
// kept as the nearest multiple of 1/65535. Only the dark colour's spec is checked to be Rgb.
TEST(VeskColors, EveryTokenResolvesToItsValueAndOpacityInBothAppearances) {
    for (const TokenCase& c : tokenCases) {
        SCOPED_TRACE(c.name);
        const QColor dark = c.token.resolved(Appearance::dark);
        const QColor light = c.token.resolved(Appearance::light);
        EXPECT_EQ(rgbOf(dark), c.dark);
        EXPECT_EQ(rgbOf(light), c.light);
        EXPECT_NEAR(dark.alphaF(), c.alpha, channelPrecision);
        EXPECT_NEAR(light.alphaF(), c.alpha, channelPrecision);
        EXPECT_EQ(dark.spec(), QColor::Rgb);
    }
}

// Each byte is divided by 255, for example red 0x83 = 131 gives 131/255 ≈ 0.5137.
TEST(VeskColors, ChannelsAreBytesOverTwoHundredFiftyFive) {
    const QColor color = colorFromHex(0x835335, 0.5);
    EXPECT_NEAR(color.redF(), 0x83 / 255.0, channelPrecision);
    EXPECT_NEAR(color.greenF(), 0x53 / 255.0, channelPrecision);
    EXPECT_NEAR(color.blueF(), 0x35 / 255.0, channelPrecision);
    EXPECT_NEAR(color.alphaF(), 0.5, channelPrecision);
}

// Only the low 24 bits count. 0xFF and 0x00 in the top byte give equal colours, and tokens built
// from such values compare equal to clean ones in both appearances.
TEST(VeskColors, TheTopByteOfAValueIsIgnored) {
    EXPECT_EQ(colorFromHex(0xFFD4A88A, 0.35), colorFromHex(0x00D4A88A, 0.35));
    const AdaptiveColor dirty = adaptiveColor(0x7F835335, 0x01D4A88A, 1);
    const AdaptiveColor clean = adaptiveColor(0x835335, 0xD4A88A, 1);
    EXPECT_EQ(dirty.resolved(Appearance::dark), clean.resolved(Appearance::dark));
    EXPECT_EQ(dirty.resolved(Appearance::light), clean.resolved(Appearance::light));
    EXPECT_EQ(dirty, clean);
}

// Opacity 0 gives an integer alpha of 0 whatever the RGB in either appearance.
TEST(VeskColors, ZeroOpacityIsFullyTransparentInBothAppearances) {
    const AdaptiveColor clear = adaptiveColor(0xFFFFFF, 0x000000, 0);
    EXPECT_EQ(clear.resolved(Appearance::dark).alpha(), 0);
    EXPECT_EQ(clear.resolved(Appearance::light).alpha(), 0);
}

} // namespace
} // namespace vesk
