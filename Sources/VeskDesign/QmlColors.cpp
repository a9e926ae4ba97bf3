/*
 * Forwards each change of the VeskAppearance singleton as changed(), and reads the current
 * appearance there for every colour getter.
 */
#include "VeskDesign/QmlColors.hpp"

#include "VeskDesign/VeskAppearance.hpp"

namespace vesk {

QmlColors::QmlColors(QObject* parent) : QObject(parent) {
    connect(&VeskAppearance::instance(), &VeskAppearance::changed, this, &QmlColors::changed);
}

QmlColors* QmlColors::create(QQmlEngine*, QJSEngine*) {
    return new QmlColors();
}

Appearance QmlColors::appearance() {
    return VeskAppearance::instance().current();
}

} // namespace vesk
