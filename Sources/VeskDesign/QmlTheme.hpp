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

// The presets for QML, as the singleton VeskThemes.
class QmlThemes : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskThemes)
    QML_SINGLETON
    Q_PROPERTY(vesk::QmlTheme* veskSystems READ veskSystems CONSTANT)
    Q_PROPERTY(vesk::QmlTheme* quorlin READ quorlin CONSTANT)

public:
    using QObject::QObject;

    // Process-wide, never destroyed: items of any engine may hold them to the end.
    static QmlTheme* veskSystems();
    static QmlTheme* quorlin();

    // A theme of one's own; the accents are 0xRRGGBB values for the light and dark appearance.
    Q_INVOKABLE vesk::QmlTheme* make(const QString& themeId, const QString& displayName, uint accentLight,
                                     uint accentDark, uint accent2Light, uint accent2Dark);
};

// The theme in effect at an item, as the attached property `VeskTheme.theme`: the `veskTheme`
// property (type VeskProductTheme) of the item or its nearest ancestor, then of its window,
// else veskSystems. A view sets a theme for everything inside it by declaring that property.
// It follows reparenting and changes of any `veskTheme` on the way up.
class QmlThemeAttached : public QObject {
    Q_OBJECT
    Q_PROPERTY(vesk::QmlTheme* theme READ theme NOTIFY themeChanged)

public:
    explicit QmlThemeAttached(QObject* attachee);
    QmlTheme* theme() const { return theme_; }

signals:
    void themeChanged();

private slots:
    void lookUp();

private:
    void watch(QObject* sender, const QMetaMethod& signal);

    QObject* attachee_;
    QmlTheme* theme_ = nullptr;
    QList<QMetaObject::Connection> watches_;
};

class QmlThemeScope : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskTheme)
    QML_UNCREATABLE("VeskTheme is only an attached property")
    QML_ATTACHED(vesk::QmlThemeAttached)

public:
    static QmlThemeAttached* qmlAttachedProperties(QObject* object) { return new QmlThemeAttached(object); }
};

} // namespace vesk
