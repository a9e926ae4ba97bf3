#pragma once

#include <QColor>

#include <cstdint>

namespace vesk {

// Which of a colour's two values is drawn.
enum class Appearance { light, dark };

// A colour that follows the appearance: one 24-bit sRGB value (0xRRGGBB) for each appearance
// and one opacity. Bits 24 to 31 of either value are ignored.
struct AdaptiveColor {
    std::uint32_t light = 0;
    std::uint32_t dark = 0;
    double alpha = 1.0;

    // The sRGB colour for the given appearance.
    QColor resolved(Appearance appearance) const;
    // The sRGB colour for the process's current appearance (see VeskAppearance), for QPainter code.
    QColor resolvedNow() const;

    friend bool operator==(const AdaptiveColor& a, const AdaptiveColor& b) {
        return (a.light & 0xFFFFFF) == (b.light & 0xFFFFFF) && (a.dark & 0xFFFFFF) == (b.dark & 0xFFFFFF) &&
               a.alpha == b.alpha;
    }
};

// The adaptive colour of a light value, a dark value and an opacity.
constexpr AdaptiveColor adaptiveColor(std::uint32_t light, std::uint32_t dark, double alpha) {
    return AdaptiveColor{light, dark, alpha};
}

// A fixed sRGB colour from one 24-bit value (bits 24 to 31 ignored) and an opacity.
QColor colorFromHex(std::uint32_t hex, double alpha = 1.0);

// The palette. Each token is its own constant, built from its own three numbers at compile time,
// so it exists once for the whole process and nothing ever replaces it.
namespace VeskColors {
inline constexpr AdaptiveColor ink0 = adaptiveColor(0xFAF7F2, 0x0B0907, 1);
inline constexpr AdaptiveColor ink1 = adaptiveColor(0xFFFFFF, 0x100D09, 1);
inline constexpr AdaptiveColor ink2 = adaptiveColor(0xF4F0E8, 0x16120D, 1);
inline constexpr AdaptiveColor ink3 = adaptiveColor(0xEDE7DB, 0x1E1913, 1);
inline constexpr AdaptiveColor paper = adaptiveColor(0x1A1714, 0xECE4D2, 1);
inline constexpr AdaptiveColor paper2 = adaptiveColor(0x5A5247, 0xC9C0AC, 1);
inline constexpr AdaptiveColor paper3 = adaptiveColor(0x8A8170, 0x948A77, 1);
inline constexpr AdaptiveColor paper4 = adaptiveColor(0xA89E8C, 0x5E574A, 1);
inline constexpr AdaptiveColor rule = adaptiveColor(0x1A1714, 0xECE4D2, 0.08);
inline constexpr AdaptiveColor ruleStrong = adaptiveColor(0x1A1714, 0xECE4D2, 0.18);
inline constexpr AdaptiveColor accent = adaptiveColor(0x835335, 0xD4A88A, 1);
inline constexpr AdaptiveColor accentHover = adaptiveColor(0x6E452C, 0xB88872, 1);
inline constexpr AdaptiveColor accentMuted = adaptiveColor(0x835335, 0xD4A88A, 0.12);
inline constexpr AdaptiveColor accentGlow = adaptiveColor(0x835335, 0xD4A88A, 0.35);
inline constexpr AdaptiveColor ember = adaptiveColor(0xA9744F, 0xD4A88A, 1);
inline constexpr AdaptiveColor ember2 = adaptiveColor(0x965F3D, 0xB88872, 1);
inline constexpr AdaptiveColor success = adaptiveColor(0x3E8755, 0x4FA266, 1);
inline constexpr AdaptiveColor destructive = adaptiveColor(0xB23A1B, 0xC8421F, 1);
} // namespace VeskColors

} // namespace vesk
