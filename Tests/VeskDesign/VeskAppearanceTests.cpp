/*
 * Checks VeskAppearance with no settings portal on the bus. One test runs fromPortalValue over a
 * table of raw portal values. The other drives the shared instance through palette changes and
 * overrides. The instance is a process-wide singleton, so the palette test first clears any
 * override another test may have left behind.
 */
#include "VeskDesign/VeskAppearance.hpp"

#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vesk {
namespace {

QPalette paletteWith(QColor window, QColor text) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

// Only unsigned or signed 1 and 2 give a preference. 0, other numbers, the text "1" and an empty
// variant all give no preference. The doubly wrapped variant that Read returns is unwrapped down
// to its number.
TEST(VeskAppearance, PortalColourSchemeValues) {
    const QVariant nested = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u))));
    const struct {
        const char* name;
        QVariant value;
        std::optional<Appearance> expected;
    } cases[] = {
        {"prefer dark", QVariant(1u), Appearance::dark},
        {"prefer light", QVariant(2u), Appearance::light},
        {"no preference", QVariant(0u), std::nullopt},
        {"unknown number", QVariant(7u), std::nullopt},
        {"signed prefer dark", QVariant(1), Appearance::dark},
        {"text", QVariant(QStringLiteral("1")), std::nullopt},
        {"nothing", QVariant(), std::nullopt},
        {"variant in a variant, as Read answers", nested, Appearance::dark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VeskAppearance::fromPortalValue(c.value), c.expected) << c.name;
}

// Without a portal, the palette decides, an override wins over it, and a palette change while
// running is announced and followed.
TEST(VeskAppearance, FollowsThePaletteUnlessOverridden) {
    VeskAppearance& appearance = VeskAppearance::instance();
    // The singleton keeps its override across tests, so it is cleared here before the palette is
    // allowed to decide.
    appearance.setOverride(std::nullopt);
    QGuiApplication::setPalette(paletteWith(Qt::white, Qt::black));
    EXPECT_EQ(appearance.current(), Appearance::light);

    // The spy is attached only after the light palette is in place, so it counts just the switch
    // to dark. The test asks for at least one emission, not exactly one.
    QSignalSpy changed(&appearance, &VeskAppearance::changed);
    QGuiApplication::setPalette(paletteWith(QColor(0x20, 0x20, 0x20), QColor(0xEE, 0xEE, 0xEE)));
    EXPECT_EQ(appearance.current(), Appearance::dark);
    EXPECT_GE(changed.count(), 1);

    appearance.setOverride(Appearance::light);
    EXPECT_EQ(appearance.current(), Appearance::light);
    EXPECT_EQ(appearance.overrideName(), "light");
    // An empty name clears the override just as setOverride(std::nullopt) does, so the current
    // appearance falls back to the dark palette.
    appearance.setOverrideName(QString());
    EXPECT_EQ(appearance.current(), Appearance::dark);

    QGuiApplication::setPalette(paletteWith(Qt::white, Qt::black));
    EXPECT_EQ(appearance.current(), Appearance::light);
    // resolvedNow must match resolved() for the appearance now in effect, which here is light.
    EXPECT_EQ(VeskColors::ink1.resolvedNow(), VeskColors::ink1.resolved(Appearance::light));
}

} // namespace
} // namespace vesk
