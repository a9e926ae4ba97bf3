#pragma once

#include "VeskDesign/VeskProductTheme.hpp"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace vesk {

// A product theme as QML sees it: its names, and its accents resolved for the current appearance.
// (QML reserves `id`, so the identifier is `themeId` there.)
class QmlTheme : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskProductTheme)
    QML_UNCREATABLE("Themes come from VeskThemes")
    Q_PROPERTY(QString themeId READ themeId CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accent2 READ accent2 NOTIFY changed)

public:
    explicit QmlTheme(VeskProductTheme theme, QObject* parent = nullptr);

    const VeskProductTheme& theme() const { return theme_; }
    QString themeId() const { return theme_.id; }
    QString displayName() const { return theme_.displayName; }
    QColor accent() const;
    QColor accent2() const;

    // Equal names and equal accent colours.
    Q_INVOKABLE bool equals(const vesk::QmlTheme* other) const;

signals:
    void changed();

private:
    VeskProductTheme theme_;
};

// The theme environment for QML, as the singleton VeskThemes. A view sets a theme for itself and
// everything inside it with a property `veskTheme` (type VeskProductTheme) on any item or window;
// a component reads the nearest one above it with `VeskThemes.of(parent)`, else veskSystems.
class QmlThemes : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskThemes)
    QML_SINGLETON
    Q_PROPERTY(vesk::QmlTheme* veskSystems READ veskSystems CONSTANT)
    Q_PROPERTY(vesk::QmlTheme* quorlin READ quorlin CONSTANT)

public:
    explicit QmlThemes(QObject* parent = nullptr);

    QmlTheme* veskSystems() const { return veskSystems_; }
    QmlTheme* quorlin() const { return quorlin_; }

    // The theme in effect at an item: the `veskTheme` of the item or its nearest ancestor (its
    // window last), else veskSystems.
    Q_INVOKABLE vesk::QmlTheme* of(QObject* item) const;
    // A theme of one's own; the accents are 0xRRGGBB values for the light and dark appearance.
    Q_INVOKABLE vesk::QmlTheme* make(const QString& themeId, const QString& displayName, uint accentLight,
                                     uint accentDark, uint accent2Light, uint accent2Dark);

private:
    QmlTheme* veskSystems_;
    QmlTheme* quorlin_;
};

} // namespace vesk
