/*
 * Provides two built-in themes as function-local statics, built on first call and returned by
 * reference; font registration only forwards to VeskTypography.
 */
#include "VeskDesign/VeskProductTheme.hpp"

#include "VeskDesign/VeskTypography.hpp"

namespace vesk {

const VeskProductTheme& VeskProductTheme::veskSystems() {
    static const VeskProductTheme theme{QStringLiteral("vesk-systems"), QStringLiteral("Vesk Systems"),
                                        VeskColors::accent, VeskColors::accentHover};
    return theme;
}

const VeskProductTheme& VeskProductTheme::quorlin() {
    // Shares its accent pair with veskSystems; only the id and the display name differ.
    static const VeskProductTheme theme{QStringLiteral("quorlin"), QStringLiteral("Quorlane"),
                                        VeskColors::accent, VeskColors::accentHover};
    return theme;
}

void VeskProductTheme::registerFonts() {
    VeskTypography::registerBundledFonts();
}

} // namespace vesk
