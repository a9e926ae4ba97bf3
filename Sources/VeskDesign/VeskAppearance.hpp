#pragma once

#include "VeskDesign/VeskColors.hpp"

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace vesk {

// Decides whether the process draws its dark or its light colours, following the desktop.
// Sources, first that answers wins: an override (the VESK_APPEARANCE environment variable,
// "dark" or "light", or setOverride), the freedesktop settings portal's colour scheme, the
// application palette's window lightness. Any change of a source while running announces
// `changed`, and every colour bound to the tokens is resolved again.
// One instance per process, on the main thread; QML reaches it as the singleton VeskAppearance.
class VeskAppearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ isDark NOTIFY changed)
    Q_PROPERTY(QString override READ overrideName WRITE setOverrideName NOTIFY changed)

public:
    static VeskAppearance& instance();
    static VeskAppearance* create(QQmlEngine*, QJSEngine*);

    Appearance current() const { return current_; }
    bool isDark() const { return current_ == Appearance::dark; }

    // Forces an appearance (tests, screenshots); nullopt follows the desktop again.
    void setOverride(std::optional<Appearance> appearance);
    // "dark", "light", or "" for none.
    QString overrideName() const;
    void setOverrideName(const QString& name);

    // The portal's answer for org.freedesktop.appearance color-scheme: 1 (prefer dark) is dark,
    // 2 (prefer light) is light; 0 (no preference), another number or a malformed value is none.
    static std::optional<Appearance> fromPortalValue(const QVariant& value);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void portalSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    VeskAppearance();
    void askPortal();
    void resolve();

    std::optional<Appearance> override_;
    std::optional<Appearance> portal_;
    Appearance current_ = Appearance::light;
};

} // namespace vesk
