#include "VeskDesign/QmlTheme.hpp"

#include "VeskDesign/VeskAppearance.hpp"

#include <QJSEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace vesk {
namespace {

QmlTheme* themeProperty(const QObject* object) {
    if (object == nullptr)
        return nullptr;
    return qvariant_cast<QmlTheme*>(object->property("veskTheme"));
}

} // namespace

QmlTheme::QmlTheme(VeskProductTheme theme, QObject* parent) : QObject(parent), theme_(std::move(theme)) {
    connect(&VeskAppearance::instance(), &VeskAppearance::changed, this, &QmlTheme::changed);
}

QColor QmlTheme::accent() const {
    return theme_.accent.resolved(VeskAppearance::instance().current());
}

QColor QmlTheme::accent2() const {
    return theme_.accent2.resolved(VeskAppearance::instance().current());
}

bool QmlTheme::equals(const QmlTheme* other) const {
    return other != nullptr && theme_ == other->theme_;
}

QmlThemes::QmlThemes(QObject* parent)
    : QObject(parent), veskSystems_(new QmlTheme(VeskProductTheme::veskSystems(), this)),
      quorlin_(new QmlTheme(VeskProductTheme::quorlin(), this)) {}

QmlTheme* QmlThemes::of(QObject* item) const {
    auto* quickItem = qobject_cast<QQuickItem*>(item);
    QQuickWindow* window = quickItem != nullptr ? quickItem->window() : nullptr;
    for (; quickItem != nullptr; quickItem = quickItem->parentItem())
        if (QmlTheme* theme = themeProperty(quickItem))
            return theme;
    if (QmlTheme* theme = themeProperty(window != nullptr ? static_cast<QObject*>(window) : item))
        return theme;
    return veskSystems_;
}

QmlTheme* QmlThemes::make(const QString& themeId, const QString& displayName, uint accentLight,
                          uint accentDark, uint accent2Light, uint accent2Dark) {
    auto* theme =
        new QmlTheme(VeskProductTheme{themeId, displayName, adaptiveColor(accentLight, accentDark, 1),
                                      adaptiveColor(accent2Light, accent2Dark, 1)});
    QJSEngine::setObjectOwnership(theme, QJSEngine::JavaScriptOwnership);
    return theme;
}

} // namespace vesk
