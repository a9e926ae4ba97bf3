#pragma once

#include "VeskDesign/VeskColors.hpp"

#include <QString>

namespace vesk {

// Names the product a set of views belongs to and carries its two accent colours.
struct VeskProductTheme {
    // Stable identifier of the product, lower case with hyphens.
    QString id;
    // The product's name as shown to people.
    QString displayName;
    AdaptiveColor accent;
    // Hover and secondary emphasis.
    AdaptiveColor accent2;

    // The default for views that nobody gave a theme.
    static const VeskProductTheme& veskSystems();
    static const VeskProductTheme& quorlin();
    // Same as VeskTypography::registerBundledFonts().
    static void registerFonts();

    friend bool operator==(const VeskProductTheme&, const VeskProductTheme&) = default;
};

} // namespace vesk
