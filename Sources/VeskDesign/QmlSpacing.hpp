/*
 * Copies each VeskSpacing constant into a member when the object is built, and exposes it to QML
 * as a CONSTANT property. QML bindings therefore read each value once and never wait for a change
 * signal.
 */
#pragma once

#include "VeskDesign/VeskSpacing.hpp"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace vesk {

// The spacing scale for QML, as the singleton VeskSpacing.
class QmlSpacing : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskSpacing)
    QML_SINGLETON
    Q_PROPERTY(double xs MEMBER xs CONSTANT)
    Q_PROPERTY(double sm MEMBER sm CONSTANT)
    Q_PROPERTY(double md MEMBER md CONSTANT)
    Q_PROPERTY(double lg MEMBER lg CONSTANT)
    Q_PROPERTY(double xl MEMBER xl CONSTANT)
    Q_PROPERTY(double xxl MEMBER xxl CONSTANT)
    Q_PROPERTY(double sidebarWidth MEMBER sidebarWidth CONSTANT)
    Q_PROPERTY(double cornerRadius MEMBER cornerRadius CONSTANT)
    Q_PROPERTY(double focusOutlineWidth MEMBER focusOutlineWidth CONSTANT)
    Q_PROPERTY(double focusOutlineOffset MEMBER focusOutlineOffset CONSTANT)

public:
    using QObject::QObject;

private:
    // MEMBER properties need a real data member, hence these copies. The code shown never changes
    // them after construction.
    double xs = VeskSpacing::xs;
    double sm = VeskSpacing::sm;
    double md = VeskSpacing::md;
    double lg = VeskSpacing::lg;
    double xl = VeskSpacing::xl;
    double xxl = VeskSpacing::xxl;
    double sidebarWidth = VeskSpacing::sidebarWidth;
    double cornerRadius = VeskSpacing::cornerRadius;
    double focusOutlineWidth = VeskSpacing::focusOutlineWidth;
    double focusOutlineOffset = VeskSpacing::focusOutlineOffset;
};

} // namespace vesk
