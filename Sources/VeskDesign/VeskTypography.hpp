#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace vesk {

// The design system's type: three shipped families and the styles built on them. Sizes are
// design points (see DesignUnits.hpp). Styles are built once, on first read, and then kept.
namespace VeskTypography {

inline const QString displayFontName = QStringLiteral("Instrument Serif");
inline const QString bodyFontName = QStringLiteral("Inter");
inline const QString monoFontName = QStringLiteral("JetBrains Mono");

const QFont& displayLarge();
const QFont& displayMedium();
const QFont& displaySmall();
const QFont& body();
const QFont& bodyEmphasis();
const QFont& caption();
const QFont& kicker();
const QFont& mono();
const QFont& monoSmall();

// The display family at any size, or the serif system font when the display family is not
// available (it was not registered); decided at each call.
QFont display(double size);

// Letter tracking of kicker labels, in design points.
inline constexpr double kickerTracking = 3.5;
// The kicker font with its tracking and upper case applied; its colour is VeskColors::paper3.
const QFont& kickerStyle();

// Registers the font files shipped in the resources (:/vesk/fonts) for this process only. Per
// family, in the order display, body, mono: <Name>.ttf, then <Name>.otf, then its further faces
// <Name>-<Face>.ttf/.otf, where <Name> is the family name without spaces. Missing files, files that
// fail to register and files registered before are skipped without a report.
void registerBundledFonts();
// The same from another folder; answers the files it registered now, in the order it took them.
QStringList registerFontsFrom(const QString& folder);

// A font of a family at a size in design points and a weight.
QFont designFont(const QString& family, double size, QFont::Weight weight);

} // namespace VeskTypography
} // namespace vesk
