#pragma once

#include "QuorlinCore/Agent/AgentKind.hpp"
#include "QuorlinCore/Coding/Uuid.hpp"
#include "QuorlinCore/Crypto/PairingPayload.hpp"
#include "QuorlinCore/Messages/PairingRequest.hpp"
#include "QuorlinCore/Messages/SessionSummary.hpp"
#include "QuorlinCore/Models/RelayConfiguration.hpp"
#include "QuorlinCore/Models/RemoteHostConfig.hpp"
#include "QuorlinCore/Transport/TransportDiagnosticSnapshot.hpp"

#include <QObject>
#include <QUrl>

#include <optional>
#include <vector>

namespace quorlin {

// What the popover reads and calls: the host engine's published state and operations, and the
// few things the application adds (launch at login, the test notification, opening a web page,
// quitting). The application hands the popover an adapter over its HostController; tests hand
// it a fake.
//
// Main thread only. `changed` is emitted after every change of anything read here.
class PopoverEngine : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Published state.
    virtual const TransportDiagnosticSnapshot& transportDiagnostic() const = 0;
    virtual const std::vector<PairingRequest>& pendingDevices() const = 0;
    virtual const std::vector<SessionSummary>& sessions() const = 0;
    virtual const std::vector<RemoteHostConfig>& remoteHosts() const = 0;
    virtual const std::optional<PairingPayload>& pairingPayload() const = 0;
    virtual const RelayConfiguration& relayConfiguration() const = 0;
    // The computer has no address a device could reach, so there is no pairing code.
    virtual bool hasNoNetwork() const { return false; }
    // A keyring call is under way: the pairing code waits for it (the keyring may be asking the
    // user to create or unlock it).
    virtual bool waitsForKeyring() const { return false; }
    virtual const std::optional<Uuid>& focusedSessionID() const = 0;
    virtual bool hasApprovedDevice() const = 0;
    // Whether the autostart entry is in place.
    virtual bool launchAtLogin() const = 0;

    // Operations that cannot fail.
    virtual void approve(const Uuid& deviceID) = 0;
    virtual void deny(const Uuid& deviceID, const Bytes& publicKey) = 0;
    virtual void closeSession(const Uuid& id) = 0;
    virtual void resetPairing() = 0;
    virtual void restartPairing() = 0;
    virtual void cancelConnectionAttempt() = 0;
    virtual void sendTestNotification() = 0;
    virtual void openURL(const QUrl& url) = 0;
    virtual void quit() = 0;

    // Operations that throw why they failed (a std::exception whose what() describes it).
    virtual void removeRemoteHost(const Uuid& id) = 0;
    virtual Uuid createTerminal(const Uuid& id, std::optional<Uuid> remoteHostID) = 0;
    virtual Uuid createAgent(AgentKind kind, const Uuid& id, std::optional<std::string> workingDirectory,
                             std::optional<Uuid> remoteHostID) = 0;
    virtual void setRelay(const RelayConfiguration& relay) = 0;
    // Writes or deletes the autostart entry. Throws when it could not; `launchAtLogin` then
    // still tells what is in place.
    virtual void setLaunchAtLogin(bool enabled) = 0;

signals:
    void changed();
};

} // namespace quorlin
