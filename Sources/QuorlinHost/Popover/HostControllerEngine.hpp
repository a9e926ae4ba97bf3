#pragma once

#include "QuorlinHost/Popover/PopoverEngine.hpp"

#include <functional>
#include <memory>

namespace quorlin {

class HostController;

// The popover's engine over the application's HostController. The application owns both and
// tells the adapter of every change: the controller's change notifications (which the
// application forwards, as it holds the controller's one change handler) and changes of the
// launch-at-login state.
class HostControllerEngine final : public PopoverEngine {
    Q_OBJECT

public:
    // What the application adds to the engine.
    struct ApplicationHooks {
        std::function<bool()> launchAtLogin;
        // Whether a keyring call is under way; never when empty.
        std::function<bool()> waitsForKeyring;
        // Writes or deletes the autostart entry; may throw why it could not.
        std::function<void(bool)> setLaunchAtLogin;
        std::function<void()> sendTestNotification;
        // Opens a web page; the desktop's default handler when empty.
        std::function<void(const QUrl&)> openURL;
        // Ends the application; QCoreApplication::quit when empty.
        std::function<void()> quit;
    };

    HostControllerEngine(std::shared_ptr<HostController> controller, ApplicationHooks hooks,
                         QObject* parent = nullptr);

    // Announces a change of the controller's published state or of launch at login.
    void notifyChanged() { emit changed(); }

    const TransportDiagnosticSnapshot& transportDiagnostic() const override;
    const std::vector<PairingRequest>& pendingDevices() const override;
    const std::vector<SessionSummary>& sessions() const override;
    const std::vector<RemoteHostConfig>& remoteHosts() const override;
    const std::optional<PairingPayload>& pairingPayload() const override;
    const RelayConfiguration& relayConfiguration() const override;
    bool hasNoNetwork() const override;
    bool waitsForKeyring() const override;
    const std::optional<Uuid>& focusedSessionID() const override;
    bool hasApprovedDevice() const override;
    bool launchAtLogin() const override;

    void approve(const Uuid& deviceID) override;
    void deny(const Uuid& deviceID, const Bytes& publicKey) override;
    void closeSession(const Uuid& id) override;
    void resetPairing() override;
    void restartPairing() override;
    void cancelConnectionAttempt() override;
    void sendTestNotification() override;
    void openURL(const QUrl& url) override;
    void quit() override;

    void removeRemoteHost(const Uuid& id) override;
    Uuid createTerminal(const Uuid& id, std::optional<Uuid> remoteHostID) override;
    Uuid createAgent(AgentKind kind, const Uuid& id, std::optional<std::string> workingDirectory,
                     std::optional<Uuid> remoteHostID) override;
    void setRelay(const RelayConfiguration& relay) override;
    // Also fails when the hook returns but the entry is not as asked.
    void setLaunchAtLogin(bool enabled) override;

private:
    std::shared_ptr<HostController> controller_;
    ApplicationHooks hooks_;
};

} // namespace quorlin
