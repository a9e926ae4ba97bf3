/*
 * Exposes the colour tokens to QML without caching any colour. Each getter resolves its VeskColors
 * token against the appearance read at the moment of the call, so a read after an appearance
 * change already yields the new colour. All properties share the one changed signal, so a single
 * appearance change makes QML re-read every token bound anywhere.
 */
#pragma once

#include "VeskDesign/VeskColors.hpp"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// Forward declarations suffice here because create() only takes pointers to these types.
class QQmlEngine;
class QJSEngine;

namespace vesk {

// The colour tokens for QML, as the singleton VeskColors: each property is its token resolved
// for the current appearance, and all of them announce a change when the appearance moves, so
// every binding to a token is resolved again without rebuilding any item.
class QmlColors : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskColors)
    QML_SINGLETON
    Q_PROPERTY(bool dark READ isDark NOTIFY changed)
    Q_PROPERTY(QColor ink0 READ ink0 NOTIFY changed)
    Q_PROPERTY(QColor ink1 READ ink1 NOTIFY changed)
    Q_PROPERTY(QColor ink2 READ ink2 NOTIFY changed)
    Q_PROPERTY(QColor ink3 READ ink3 NOTIFY changed)
    Q_PROPERTY(QColor paper READ paper NOTIFY changed)
    Q_PROPERTY(QColor paper2 READ paper2 NOTIFY changed)
    Q_PROPERTY(QColor paper3 READ paper3 NOTIFY changed)
    Q_PROPERTY(QColor paper4 READ paper4 NOTIFY changed)
    Q_PROPERTY(QColor rule READ rule NOTIFY changed)
    Q_PROPERTY(QColor ruleStrong READ ruleStrong NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accentHover READ accentHover NOTIFY changed)
    Q_PROPERTY(QColor accentMuted READ accentMuted NOTIFY changed)
    Q_PROPERTY(QColor accentGlow READ accentGlow NOTIFY changed)
    Q_PROPERTY(QColor ember READ ember NOTIFY changed)
    Q_PROPERTY(QColor ember2 READ ember2 NOTIFY changed)
    Q_PROPERTY(QColor success READ success NOTIFY changed)
    Q_PROPERTY(QColor destructive READ destructive NOTIFY changed)

public:
    explicit QmlColors(QObject* parent = nullptr);
    // The QML singleton factory. It ignores both engine arguments and returns a new object on each
    // call, so each engine that asks gets its own instance, and all of them follow the same
    // VeskAppearance.
    static QmlColors* create(QQmlEngine*, QJSEngine*);

    // True only for Appearance::dark; any other appearance reads as false.
    bool isDark() const { return appearance() == Appearance::dark; }
    // Every colour getter follows this pattern: one token, resolved for the appearance returned by
    // appearance() at the time of the read.
    QColor ink0() const { return VeskColors::ink0.resolved(appearance()); }
    QColor ink1() const { return VeskColors::ink1.resolved(appearance()); }
    QColor ink2() const { return VeskColors::ink2.resolved(appearance()); }
    QColor ink3() const { return VeskColors::ink3.resolved(appearance()); }
    QColor paper() const { return VeskColors::paper.resolved(appearance()); }
    QColor paper2() const { return VeskColors::paper2.resolved(appearance()); }
    QColor paper3() const { return VeskColors::paper3.resolved(appearance()); }
    QColor paper4() const { return VeskColors::paper4.resolved(appearance()); }
    QColor rule() const { return VeskColors::rule.resolved(appearance()); }
    QColor ruleStrong() const { return VeskColors::ruleStrong.resolved(appearance()); }
    QColor accent() const { return VeskColors::accent.resolved(appearance()); }
    QColor accentHover() const { return VeskColors::accentHover.resolved(appearance()); }
    QColor accentMuted() const { return VeskColors::accentMuted.resolved(appearance()); }
    QColor accentGlow() const { return VeskColors::accentGlow.resolved(appearance()); }
    QColor ember() const { return VeskColors::ember.resolved(appearance()); }
    QColor ember2() const { return VeskColors::ember2.resolved(appearance()); }
    QColor success() const { return VeskColors::success.resolved(appearance()); }
    QColor destructive() const { return VeskColors::destructive.resolved(appearance()); }

signals:
    // Emitted only through the connection to VeskAppearance::changed made in the constructor;
    // nothing in this class emits it otherwise.
    void changed();

private:
    // Static, so the getters need no instance state. It reads VeskAppearance::instance().current()
    // on every call.
    static Appearance appearance();
};

} // namespace vesk
