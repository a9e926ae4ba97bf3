#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vesk {

// The type styles for QML, as the singleton VeskTypography. QML cannot set a whole font and one
// of its parts on the same item, so the variants the components need (italic, tracked, upper
// case) are made here from a style.
class QmlTypography : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(VeskTypography)
    QML_SINGLETON
    Q_PROPERTY(QString displayFontName READ displayFontName CONSTANT)
    Q_PROPERTY(QString bodyFontName READ bodyFontName CONSTANT)
    Q_PROPERTY(QString monoFontName READ monoFontName CONSTANT)
    Q_PROPERTY(QFont displayLarge READ displayLarge CONSTANT)
    Q_PROPERTY(QFont displayMedium READ displayMedium CONSTANT)
    Q_PROPERTY(QFont displaySmall READ displaySmall CONSTANT)
    Q_PROPERTY(QFont body READ body CONSTANT)
    Q_PROPERTY(QFont bodyEmphasis READ bodyEmphasis CONSTANT)
    Q_PROPERTY(QFont caption READ caption CONSTANT)
    Q_PROPERTY(QFont kicker READ kicker CONSTANT)
    Q_PROPERTY(QFont mono READ mono CONSTANT)
    Q_PROPERTY(QFont monoSmall READ monoSmall CONSTANT)
    Q_PROPERTY(QFont kickerStyle READ kickerStyle CONSTANT)

public:
    using QObject::QObject;

    static QString displayFontName();
    static QString bodyFontName();
    static QString monoFontName();
    static QFont displayLarge();
    static QFont displayMedium();
    static QFont displaySmall();
    static QFont body();
    static QFont bodyEmphasis();
    static QFont caption();
    static QFont kicker();
    static QFont mono();
    static QFont monoSmall();
    static QFont kickerStyle();

    // The display style at any size in design points.
    Q_INVOKABLE static QFont display(double size);
    // The font set in italics.
    Q_INVOKABLE static QFont italic(const QFont& font);
    // The font with a letter tracking in design points.
    Q_INVOKABLE static QFont tracked(const QFont& font, double tracking);
    // The font shown in capital letters only.
    Q_INVOKABLE static QFont upperCase(const QFont& font);
};

} // namespace vesk
