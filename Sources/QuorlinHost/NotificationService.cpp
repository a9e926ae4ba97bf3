/*
 * Posts desktop notifications over D-Bus and turns a click on one that names a session into a call
 * to onSessionFocus. The constructor subscribes to the server's click and close signals, and
 * requestAuthorization fills capabilities_, which post reads to choose between actions and markup
 * escaping. Each body goes through shownBody, which shortens it and escapes it when needed. post
 * sends Notify without waiting, and a reply id for a session notification is kept in sessions_ and
 * order_ by remember. The slots resolve or forget those ids.
 */
#include "QuorlinHost/NotificationService.hpp"

#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Messages/NotificationDescriptor.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <algorithm>

namespace quorlin {

namespace {

// Servers ignore hints they do not know; this one asks for the desktop's default sound.
constexpr const char* soundHint = "sound-name";
constexpr const char* defaultSound = "message-new-instant";
// Keep the notification until the server's own timeout.
constexpr int serverDefaultTimeout = -1;

} // namespace

NotificationService::NotificationService(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // With a disconnected bus nothing is subscribed, and every other method returns early as well.
    if (!bus_.isConnected())
        return;
    // An empty service string accepts the signal from any sender on this path and interface.
    bus_.connect(QString(), path, interface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(QString(), path, interface, "NotificationClosed", this,
                 SLOT(notificationClosed(uint, uint)));
}

void NotificationService::requestAuthorization() {
    if (!bus_.isConnected())
        return;
    const auto call = QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities");
    // Parenting the watcher to this frees it with the service even when the server never answers.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<QStringList> reply = *finished;
        // A failed call leaves capabilities_ empty, so later posts keep assuming actions and
        // markup.
        if (!reply.isError())
            capabilities_ = reply.value();
        finished->deleteLater();
    });
}

QString NotificationService::shownBody(const std::string& body, bool serverRendersMarkup) {
    // Converting to UTF-32 makes the length count code points, so the cut never splits a surrogate
    // pair.
    auto characters = QString::fromStdString(body).toStdU32String();
    if (characters.size() > static_cast<std::size_t>(maxBodyCharacters)) {
        // With maxBodyCharacters 200, a 250-character body keeps 199 characters plus the ellipsis,
        // 200 in all; a body of exactly 200 is left whole.
        characters.resize(maxBodyCharacters - 1);
        characters.push_back(U'\u2026');
    }
    auto shown = QString::fromStdU32String(characters);
    // A plain-text server shows the characters as they are, so escaping would show the entities
    // literally.
    if (!serverRendersMarkup)
        return shown;
    // "&" is escaped first; otherwise the "&" inside "&lt;" and "&gt;" would be escaped a second
    // time.
    shown.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    shown.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    shown.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return shown;
}

void NotificationService::post(const NotificationDescriptor& descriptor) {
    if (!bus_.isConnected())
        return;
    std::optional<Remembered> entry;
    if (descriptor.sessionID)
        entry = Remembered{descriptor.sessionID->string(), std::string(rawValue(descriptor.kind))};

    QStringList actions;
    // No capability reply yet means actions are offered; a list without "actions" suppresses them.
    const bool serverTakesActions = !capabilities_ || capabilities_->contains("actions");
    // The "default" key is what a server reports for a plain click; "Open" is the label it shows.
    if (entry && serverTakesActions)
        actions << "default"
                << "Open";
    // Hyperlinks are markup too; a server that has not answered yet may render either.
    const bool markup = !capabilities_ || capabilities_->contains("body-markup") ||
                        capabilities_->contains("body-hyperlinks");
    QVariantMap hints;
    hints.insert(soundHint, QString(defaultSound));

    auto call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
    // Arguments in Notify's order: name, replaces-id 0 for a new notification, no icon, summary,
    // shortened body, actions, hints, timeout.
    call << QString(applicationName) << uint(0) << QString() << QString::fromStdString(descriptor.title)
         << shownBody(descriptor.body, markup) << actions << hints << serverDefaultTimeout;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, entry = std::move(entry)](QDBusPendingCallWatcher* finished) {
                QDBusPendingReply<uint> reply = *finished;
                // Only a successful reply to a session notification is remembered; other
                // notifications never enter the table.
                if (!reply.isError() && entry)
                    remember(reply.value(), *entry);
                finished->deleteLater();
            });
}

void NotificationService::remember(uint id, Remembered entry) {
    // A repeated id replaces its entry without a second slot in order_, because insert_or_assign
    // reports true only for new keys.
    if (sessions_.insert_or_assign(id, std::move(entry)).second)
        order_.push_back(id);
    // With the cap of 128 and 128 entries, a 129th new id erases the id at the front of order_.
    while (sessions_.size() > maxRemembered && !order_.empty()) {
        sessions_.erase(order_.front());
        order_.pop_front();
    }
}

void NotificationService::actionInvoked(uint id, const QString&) {
    // Which action was chosen does not matter: any answer to a session's notification focuses it.
    const auto found = sessions_.find(id);
    if (found == sessions_.end())
        return;
    // An entry whose session string does not parse is ignored.
    const auto sessionID = Uuid::parse(found->second.sessionID);
    if (sessionID && onSessionFocus)
        onSessionFocus(*sessionID);
}

void NotificationService::notificationClosed(uint id, uint) {
    // erase returning 0 means an unknown or already evicted id, which needs no cleanup.
    if (sessions_.erase(id) == 0)
        return;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

} // namespace quorlin
