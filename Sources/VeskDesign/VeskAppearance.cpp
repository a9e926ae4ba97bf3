#include "VeskDesign/VeskAppearance.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

namespace vesk {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

std::optional<Appearance> parseName(const QString& name) {
    if (name == QLatin1String("dark"))
        return Appearance::dark;
    if (name == QLatin1String("light"))
        return Appearance::light;
    return std::nullopt;
}

Appearance fromPalette() {
    // Qt's own rule for a dark palette: window colour lighter than its text.
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
               ? Appearance::dark
               : Appearance::light;
}

} // namespace

VeskAppearance& VeskAppearance::instance() {
    // Deliberately never destroyed: QML engines hold it until their own teardown, which may
    // come after static destruction would have run.
    static VeskAppearance* const appearance = new VeskAppearance();
    return *appearance;
}

VeskAppearance* VeskAppearance::create(QQmlEngine*, QJSEngine*) {
    VeskAppearance* appearance = &instance();
    QJSEngine::setObjectOwnership(appearance, QJSEngine::CppOwnership);
    return appearance;
}

VeskAppearance::VeskAppearance() {
    override_ = parseName(qEnvironmentVariable("VESK_APPEARANCE"));
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // QtDBus looks the slot's argument types up by name, so QDBusVariant must be known first.
        qRegisterMetaType<QDBusVariant>();
        bus.connect(portalService, portalPath, portalInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
        askPortal();
    }
    resolve();
}

void VeskAppearance::askPortal() {
    // Asked without blocking: a portal that is slow to start must not hold up the first frame.
    // Until it answers the palette decides, and its answer re-resolves every colour.
    QDBusMessage read =
        QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, QStringLiteral("Read"));
    read << appearanceNamespace << colorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QVariant> reply = *call;
        if (reply.isError())
            return;
        portal_ = fromPortalValue(reply.value());
        resolve();
    });
}

std::optional<Appearance> VeskAppearance::fromPortalValue(const QVariant& value) {
    // Read answers a variant inside a variant; SettingChanged sends one level. Unwrap all.
    QVariant inner = value;
    for (int depth = 0; depth < 4 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    if (inner.metaType() != QMetaType::fromType<uint>() && inner.metaType() != QMetaType::fromType<int>())
        return std::nullopt;
    switch (inner.toUInt()) {
    case 1:
        return Appearance::dark;
    case 2:
        return Appearance::light;
    default:
        return std::nullopt;
    }
}

void VeskAppearance::portalSettingChanged(const QString& nameSpace, const QString& key,
                                          const QDBusVariant& value) {
    if (nameSpace != appearanceNamespace || key != colorSchemeKey)
        return;
    portal_ = fromPortalValue(QVariant::fromValue(value));
    resolve();
}

bool VeskAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        resolve();
    return QObject::eventFilter(watched, event);
}

void VeskAppearance::setOverride(std::optional<Appearance> appearance) {
    override_ = appearance;
    resolve();
}

QString VeskAppearance::overrideName() const {
    if (!override_)
        return {};
    return *override_ == Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

void VeskAppearance::setOverrideName(const QString& name) {
    setOverride(parseName(name));
}

void VeskAppearance::resolve() {
    current_ = override_ ? *override_ : portal_ ? *portal_ : fromPalette();
    // Announced also when the outcome stays, since the override name may have changed.
    emit changed();
}

} // namespace vesk
