#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorlin {

class Uuid;
struct NotificationDescriptor;

// Posts the engine's notifications to the desktop's notification server
// (org.freedesktop.Notifications on the session bus) and turns a click on one that names a
// session back into a request to focus that session. Every call to the server is asynchronous:
// a missing or slow server never holds up the caller, and its failures are not reported.
// Lives on the main thread; `onSessionFocus` is called there.
class NotificationService : public QObject {
    Q_OBJECT

public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";
    // The application name the server shows.
    static constexpr const char* applicationName = "Quorlane Host";
    // Notifications whose clicks are still awaited; older ones are forgotten (servers need not
    // report closing, so the table would otherwise grow for ever).
    static constexpr std::size_t maxRemembered = 128;

    // How many characters of a body are shown. Bodies carry text from outside (the name a device
    // gives itself before anyone approved it, an agent's prompt line), which must not fill the
    // screen.
    static constexpr qsizetype maxBodyCharacters = 200;

    explicit NotificationService(QDBusConnection bus, QObject* parent = nullptr);

    // The body as sent to a server: cut to `maxBodyCharacters` (an ellipsis marks the cut), and
    // with "&", "<" and ">" escaped when the server renders markup, so that the text is shown as
    // written rather than read as markup or links.
    static QString shownBody(const std::string& body, bool serverRendersMarkup);

    // Called with the session a clicked notification names.
    std::function<void(const Uuid&)> onSessionFocus;

    // Asks the server once what it supports: without the "actions" capability, notifications are
    // posted without actions (the server could not report a click anyway).
    void requestAuthorization();

    // Posts one notification: title, body (see shownBody; a server that has not yet said what it
    // supports is taken to render markup), the default sound, and for a session a default action
    // that focuses it. Returns at once.
    void post(const NotificationDescriptor& descriptor);

    // The notifications whose clicks would focus a session, by the server's id.
    std::size_t rememberedCount() const { return sessions_.size(); }
    // Whether the notification server has said what it can show.
    bool knowsServerCapabilities() const { return capabilities_.has_value(); }

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    struct Remembered {
        std::string sessionID;
        std::string kind;
    };

    void remember(uint id, Remembered entry);

    QDBusConnection bus_;
    std::optional<QStringList> capabilities_;
    std::map<uint, Remembered> sessions_;
    // Ids in the order they were remembered, for dropping the oldest.
    std::deque<uint> order_;
};

} // namespace quorlin
