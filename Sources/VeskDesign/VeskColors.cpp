/*
 * Converts 0xRRGGBB values to QColor and resolves adaptive colours against a given appearance or
 * the process's current one.
 */
#include "VeskDesign/VeskColors.hpp"

#include "VeskDesign/VeskAppearance.hpp"

namespace vesk {

QColor colorFromHex(std::uint32_t hex, double alpha) {
    // Shifts 16, 8 and 0 pick red, green and blue, and bits 24 to 31 fall off: for 0x835335 red is
    // 0x83/255, about 0.514.
    const auto channel = [hex](int shift) { return static_cast<double>((hex >> shift) & 0xFF) / 255.0; };
    return QColor::fromRgbF(static_cast<float>(channel(16)), static_cast<float>(channel(8)),
                            static_cast<float>(channel(0)), static_cast<float>(alpha));
}

QColor AdaptiveColor::resolved(Appearance appearance) const {
    return colorFromHex(appearance == Appearance::dark ? dark : light, alpha);
}

QColor AdaptiveColor::resolvedNow() const {
    return resolved(VeskAppearance::instance().current());
}

} // namespace vesk
