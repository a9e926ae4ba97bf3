/*
 * Posts desktop notifications over D-Bus and turns a click on one that names a session into a call
 * to onSessionFocus. The constructor subscribes to the server's ActionInvoked and
 * NotificationClosed signals, and requestAuthorization fetches the server's capability list into
 * capabilities_, which post reads to decide whether to offer an action. post sends Notify without
 * waiting. When the reply carries an id and the descriptor named a session, remember records that
 * id in sessions_ and order_. actionInvoked and notificationClosed look the id up there, and
 * order_ lets remember drop the oldest entries.
 */
#include "QuorlinHost/NotificationPoster.hpp"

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

NotificationPoster::NotificationPoster(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    // With a disconnected bus no signal is subscribed, and every other method also returns early,
    // so the object stays inert.
    if (!bus_.isConnected())
        return;
    // An empty service string accepts these signals from any sender on this path and interface;
    // both carry the id that Notify returned.
    bus_.connect(QString(), path, interface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(QString(), path, interface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
}

void NotificationPoster::requestAuthorization() {
    if (!bus_.isConnected())
        return;
    const auto call = QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities");
    // The watcher is a child of this, so it goes away with the poster even if no reply ever comes.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<QStringList> reply = *finished;
        // On an error capabilities_ stays empty, and post keeps treating the server as one that
        // takes actions.
        if (!reply.isError())
            capabilities_ = reply.value();
        finished->deleteLater();
    });
}

void NotificationPoster::post(const NotificationDescriptor& descriptor) {
    if (!bus_.isConnected())
        return;
    std::optional<Remembered> entry;
    if (descriptor.sessionID)
        entry = Remembered{descriptor.sessionID->string(), std::string(rawValue(descriptor.kind))};

    QStringList actions;
    // Before any capability reply, or after a failed one, actions are assumed; a reply listing
    // only "body" turns them off.
    const bool serverTakesActions = !capabilities_ || capabilities_->contains("actions");
    // Actions go as key and label pairs: "default" is the key a server uses for a plain click, and
    // "Open" is its label.
    if (entry && serverTakesActions)
        actions << "default" << "Open";
    QVariantMap hints;
    hints.insert(soundHint, QString(defaultSound));

    auto call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
    // Notify's arguments in order: application name, replaces-id 0 (always a new notification), no
    // icon, summary, body, actions, hints, timeout.
    call << QString(applicationName) << uint(0) << QString() << QString::fromStdString(descriptor.title)
         << QString::fromStdString(descriptor.body) << actions << hints << serverDefaultTimeout;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, entry = std::move(entry)](QDBusPendingCallWatcher* finished) {
                QDBusPendingReply<uint> reply = *finished;
                if (!reply.isError() && entry)
                    remember(reply.value(), *entry);
                // deleteLater, because the watcher is still inside its own finished signal here.
                finished->deleteLater();
            });
}

void NotificationPoster::remember(uint id, Remembered entry) {
    // insert_or_assign reports true only for a new id, so a repeated id replaces its entry but is
    // not queued in order_ a second time.
    if (sessions_.insert_or_assign(id, std::move(entry)).second)
        order_.push_back(id);
    // Past the cap, the oldest ids are erased first, one per pass, until the size is back at
    // maxRemembered.
    while (sessions_.size() > maxRemembered && !order_.empty()) {
        sessions_.erase(order_.front());
        order_.pop_front();
    }
}

void NotificationPoster::actionInvoked(uint id, const QString&) {
    // Which action was chosen does not matter: any answer to a session's notification focuses it.
    const auto found = sessions_.find(id);
    if (found == sessions_.end())
        return;
    // The stored string is parsed again; if it does not parse, the click is ignored.
    const auto sessionID = Uuid::parse(found->second.sessionID);
    if (sessionID && onSessionFocus)
        onSessionFocus(*sessionID);
}

void NotificationPoster::notificationClosed(uint id, uint) {
    // Ids that were never remembered, or were already evicted, leave both containers untouched.
    if (sessions_.erase(id) == 0)
        return;
    // Removes every copy of the id from order_ so that eviction never targets an id that is
    // already gone.
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

} // namespace quorlin
