/*
 * Forwards QML's font requests to VeskTypography. The three modifiers each return a changed copy
 * of the font they are given, leaving the argument as it was, so a shared style can serve as the
 * base for many variants.
 */
#include "VeskDesign/QmlTypography.hpp"

#include "VeskDesign/DesignUnits.hpp"
#include "VeskDesign/VeskTypography.hpp"

namespace vesk {

QString QmlTypography::displayFontName() {
    return VeskTypography::displayFontName;
}
QString QmlTypography::bodyFontName() {
    return VeskTypography::bodyFontName;
}
QString QmlTypography::monoFontName() {
    return VeskTypography::monoFontName;
}
QFont QmlTypography::displayLarge() {
    return VeskTypography::displayLarge();
}
QFont QmlTypography::displayMedium() {
    return VeskTypography::displayMedium();
}
QFont QmlTypography::displaySmall() {
    return VeskTypography::displaySmall();
}
QFont QmlTypography::body() {
    return VeskTypography::body();
}
QFont QmlTypography::bodyEmphasis() {
    return VeskTypography::bodyEmphasis();
}
QFont QmlTypography::caption() {
    return VeskTypography::caption();
}
QFont QmlTypography::kicker() {
    return VeskTypography::kicker();
}
QFont QmlTypography::mono() {
    return VeskTypography::mono();
}
QFont QmlTypography::monoSmall() {
    return VeskTypography::monoSmall();
}
QFont QmlTypography::kickerStyle() {
    return VeskTypography::kickerStyle();
}

QFont QmlTypography::display(double size) {
    return VeskTypography::display(size);
}

QFont QmlTypography::italic(const QFont& font) {
    QFont styled = font;
    styled.setItalic(true);
    return styled;
}

QFont QmlTypography::tracked(const QFont& font, double tracking) {
    QFont styled = font;
    // The tracking is given in design points and converted to absolute logical pixels. With the
    // factor 1.0, a tracking of 2 adds 2 px after each letter, replacing any spacing the font
    // already had.
    styled.setLetterSpacing(QFont::AbsoluteSpacing, tracking * logicalPixelsPerDesignPoint);
    return styled;
}

QFont QmlTypography::upperCase(const QFont& font) {
    QFont styled = font;
    // AllUppercase changes only how the text is drawn; the text string keeps its original case.
    styled.setCapitalization(QFont::AllUppercase);
    return styled;
}

} // namespace vesk
