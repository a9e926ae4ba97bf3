/*
 * Wraps product themes for QML and works out which theme applies at an item. A QmlTheme
 * re-announces every VeskAppearance change as changed(), so bindings to its accents resolve again.
 * QmlThemes hands out two process-wide presets and themes built from QML. QmlThemeAttached walks
 * from the item up its parents to the window, connects lookUp() to every signal that could change
 * the answer, and emits themeChanged() only when the theme it finds differs from before.
 */
#include "VeskDesign/QmlTheme.hpp"

#include "VeskDesign/VeskAppearance.hpp"

#include <QJSEngine>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickWindow>

namespace vesk {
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

QmlTheme* QmlThemes::veskSystems() {
    // The static local is initialised once. The object has no parent, and CppOwnership keeps any
    // JavaScript engine's collector from deleting it.
    static QmlTheme* const theme = [] {
        auto* preset = new QmlTheme(VeskProductTheme::veskSystems());
        QJSEngine::setObjectOwnership(preset, QJSEngine::CppOwnership);
        return preset;
    }();
    return theme;
}

QmlTheme* QmlThemes::quorlin() {
    static QmlTheme* const theme = [] {
        auto* preset = new QmlTheme(VeskProductTheme::quorlin());
        QJSEngine::setObjectOwnership(preset, QJSEngine::CppOwnership);
        return preset;
    }();
    return theme;
}

QmlTheme* QmlThemes::make(const QString& themeId, const QString& displayName, uint accentLight,
                          uint accentDark, uint accent2Light, uint accent2Dark) {
    auto* theme =
        new QmlTheme(VeskProductTheme{themeId, displayName, adaptiveColor(accentLight, accentDark, 1),
                                      adaptiveColor(accent2Light, accent2Dark, 1)});
    // JavaScriptOwnership lets the engine that receives this object collect it once nothing
    // references it.
    QJSEngine::setObjectOwnership(theme, QJSEngine::JavaScriptOwnership);
    return theme;
}

QmlThemeAttached::QmlThemeAttached(QObject* attachee) : QObject(attachee), attachee_(attachee) {
    lookUp();
}

void QmlThemeAttached::watch(QObject* sender, const QMetaMethod& signal) {
    // The slot is looked up by signature once, then reused for every watch.
    static const QMetaMethod slot =
        QmlThemeAttached::staticMetaObject.method(QmlThemeAttached::staticMetaObject.indexOfSlot("lookUp()"));
    if (signal.isValid())
        watches_.append(connect(sender, signal, this, slot, Qt::UniqueConnection));
}

void QmlThemeAttached::lookUp() {
    // Old watches are dropped first, so after reparenting, the item no longer reacts to its former
    // ancestors.
    for (const auto& connection : std::as_const(watches_))
        disconnect(connection);
    watches_.clear();

    // Watches every link of the chain that could change the answer, then takes the first theme.
    const auto themeOf = [this](QObject* object) -> QmlTheme* {
        // An object without a veskTheme property yields nullptr and gets no watch on that
        // property.
        const int index = object->metaObject()->indexOfProperty("veskTheme");
        if (index < 0)
            return nullptr;
        const QMetaProperty property = object->metaObject()->property(index);
        watch(object, property.notifySignal());
        return qvariant_cast<QmlTheme*>(property.read(object));
    };
    QmlTheme* found = nullptr;
    auto* item = qobject_cast<QQuickItem*>(attachee_);
    QQuickItem* last = item;
    // For example, with a chain item, row, page and a theme set on page, all three get a
    // parentChanged watch and the walk stops at page. The window is then not consulted.
    for (QQuickItem* at = item; at != nullptr && found == nullptr; at = at->parentItem()) {
        watch(at, QMetaMethod::fromSignal(&QQuickItem::parentChanged));
        found = themeOf(at);
        last = at;
    }
    // The window is consulted only when no item on the chain has a theme. windowChanged is watched
    // on the topmost item reached.
    if (found == nullptr && last != nullptr) {
        watch(last, QMetaMethod::fromSignal(&QQuickItem::windowChanged));
        if (QQuickWindow* window = last->window())
            found = themeOf(window);
    }
    // An attachee that is not an item is asked for its own property.
    if (found == nullptr && item == nullptr)
        found = themeOf(attachee_);
    // The fallback preset ensures that theme_ is never null after a lookup.
    if (found == nullptr)
        found = QmlThemes::veskSystems();
    // The comparison is by pointer, so finding the same theme again emits nothing.
    if (found != theme_) {
        theme_ = found;
        emit themeChanged();
    }
}

} // namespace vesk
