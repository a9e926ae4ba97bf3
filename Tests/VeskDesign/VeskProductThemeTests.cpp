/*
 * Checks the two preset product themes. It confirms their ids and display names, and that both use
 * the accent and accentHover tokens. It also shows that a preset accessor returns the same object
 * each time, and that theme equality notices a change in any one of id, displayName, accent or
 * accent2.
 */
#include "VeskDesign/VeskProductTheme.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(VeskProductTheme, Presets) {
    const VeskProductTheme& systems = VeskProductTheme::veskSystems();
    const VeskProductTheme& quorlin = VeskProductTheme::quorlin();
    EXPECT_EQ(systems.id, "vesk-systems");
    EXPECT_EQ(systems.displayName, "Vesk Systems");
    EXPECT_EQ(quorlin.id, "quorlin");
    EXPECT_EQ(quorlin.displayName, "Quorlane");
    for (const VeskProductTheme* theme : {&systems, &quorlin}) {
        EXPECT_EQ(theme->accent, VeskColors::accent);
        EXPECT_EQ(theme->accent2, VeskColors::accentHover);
    }
    // Built once: every read is the same object.
    EXPECT_EQ(&VeskProductTheme::quorlin(), &quorlin);
}

TEST(VeskProductTheme, EqualityComparesNamesAndAccents) {
    const VeskProductTheme base = VeskProductTheme::quorlin();
    VeskProductTheme otherId = base;
    otherId.id = "other";
    VeskProductTheme otherName = base;
    otherName.displayName = "Other";
    VeskProductTheme otherAccent = base;
    otherAccent.accent = VeskColors::ember;
    VeskProductTheme otherAccent2 = base;
    otherAccent2.accent2 = VeskColors::ember2;
    VeskProductTheme otherOpacity = base;
    // accentMuted has the same RGB as accent but opacity 0.12, so this case fails to differ only
    // if the comparison ignored alpha.
    otherOpacity.accent = VeskColors::accentMuted;

    EXPECT_EQ(base, VeskProductTheme::quorlin());
    EXPECT_NE(VeskProductTheme::quorlin(), VeskProductTheme::veskSystems());
    for (const VeskProductTheme* changed : {&otherId, &otherName, &otherAccent, &otherAccent2, &otherOpacity})
        EXPECT_NE(base, *changed) << changed->id.toStdString() << " " << changed->displayName.toStdString();
}

} // namespace
} // namespace vesk
