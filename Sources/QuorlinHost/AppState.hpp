#pragma once

#include "QuorlinHost/LaunchAtLogin.hpp"

#include "QuorlinCore/Coding/Uuid.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorlin {

class HostController;
class KeyringActivity;
class NotificationService;

// The one application-level object: owns the host engine and the notification poster, wires
// the engine's notifications to the desktop and a click back to the engine's focused session,
// forwards every change of the engine's published state as its own `changed`, and offers the
// two settings actions (launch at login, a test notification). Main thread only.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)

public:
    // Wires everything; starts nothing. `keyring`, when given, counts the keyring calls of the
    // engine; its changes come as `changed` too.
    AppState(std::shared_ptr<HostController> controller, NotificationService* notifications,
             LaunchAtLogin launchAtLoginEntry, std::shared_ptr<KeyringActivity> keyring = nullptr,
             QObject* parent = nullptr);
    ~AppState() override;

    // Starts the engine, asks the notification server what it supports, and reads whether the
    // autostart entry exists.
    void start();

    // Ends the engine's work without waiting: tunnels get their stop signal, the transport
    // closes, sessions are hung up. Runs when the application quits, so that no child program
    // (an `ssh` tunnel above all, which would keep holding its port) outlives it. Runs once.
    void shutdown();

    // Where the program's one-line explanations go; standard error unless a test takes them.
    void setProblemWriter(std::function<void(std::string_view line)> writer) {
        problemWriter_ = std::move(writer);
    }

    const std::shared_ptr<HostController>& controller() const { return controller_; }
    NotificationService& notifications() const { return *notifications_; }

    // A keyring call is under way (the keyring may be asking the user to create or unlock it).
    bool waitsForKeyring() const;

    bool launchAtLogin() const { return launchAtLogin_; }
    // Writes or removes the autostart entry; afterwards `launchAtLogin` says whether one exists.
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    // Posts a notification that names the first session, or a new identifier when there is none.
    Q_INVOKABLE void sendTestNotification();

signals:
    // Any published state of the engine changed.
    void changed();
    void launchAtLoginChanged();

private:
    void assignLaunchAtLogin(bool value);
    // Says once per connection attempt, in one line, that the endpoint failed for its key.
    void reportEndpointKeyFailure();

    std::shared_ptr<HostController> controller_;
    NotificationService* notifications_;
    LaunchAtLogin launchAtLoginEntry_;
    std::shared_ptr<KeyringActivity> keyring_;
    bool launchAtLogin_ = false;
    std::function<void(std::string_view)> problemWriter_;
    std::optional<Uuid> reportedAttempt_;
    bool started_ = false;
    bool shutDown_ = false;
};

} // namespace quorlin
