/*
 * Adapts a shared HostController to the PopoverEngine interface that the popover controller reads
 * and calls. Most accessors and actions forward one to one to the controller. The keyring wait,
 * the launch-at-login state and switch, and test notifications go to the application's hooks.
 * Opening a URL and quitting fall back to the desktop handler and QCoreApplication when their
 * hooks are empty. setLaunchAtLogin checks the hook's work by reading the state back, so the
 * caller sees an exception whenever the switch did not take effect. Change signals are emitted
 * only through notifyChanged, which the application calls.
 */
#include "QuorlinHost/Popover/HostControllerEngine.hpp"

#include "QuorlinCore/Host/HostController.hpp"

#include <QCoreApplication>
#include <QDesktopServices>

#include <stdexcept>

namespace quorlin {

namespace {

// Why a switch that the application carried out without complaint is still not in force.
constexpr const char* autostartNotWritten = "the autostart entry could not be written";
constexpr const char* autostartNotRemoved = "the autostart entry could not be removed";

} // namespace

// The controller's ownership is shared with the application, and the hooks are taken by value.
HostControllerEngine::HostControllerEngine(std::shared_ptr<HostController> controller, ApplicationHooks hooks,
                                           QObject* parent)
    : PopoverEngine(parent), controller_(std::move(controller)), hooks_(std::move(hooks)) {}

const TransportDiagnosticSnapshot& HostControllerEngine::transportDiagnostic() const {
    return controller_->transportDiagnostic();
}
const std::vector<PairingRequest>& HostControllerEngine::pendingDevices() const {
    return controller_->pendingDevices();
}
const std::vector<SessionSummary>& HostControllerEngine::sessions() const {
    return controller_->sessions();
}
const std::vector<RemoteHostConfig>& HostControllerEngine::remoteHosts() const {
    return controller_->remoteHosts();
}
const std::optional<PairingPayload>& HostControllerEngine::pairingPayload() const {
    return controller_->pairingPayload();
}
const RelayConfiguration& HostControllerEngine::relayConfiguration() const {
    return controller_->relayConfiguration();
}
bool HostControllerEngine::hasNoNetwork() const {
    return controller_->hasNoNetwork();
}
bool HostControllerEngine::waitsForKeyring() const {
    // An empty hook reads as no keyring call under way.
    return hooks_.waitsForKeyring && hooks_.waitsForKeyring();
}
const std::optional<Uuid>& HostControllerEngine::focusedSessionID() const {
    return controller_->focusedSessionID();
}
bool HostControllerEngine::hasApprovedDevice() const {
    return controller_->hasApprovedDevice();
}
bool HostControllerEngine::launchAtLogin() const {
    // An empty hook reads as launch at login being off.
    return hooks_.launchAtLogin && hooks_.launchAtLogin();
}

void HostControllerEngine::approve(const Uuid& deviceID) {
    controller_->approve(deviceID);
}
void HostControllerEngine::deny(const Uuid& deviceID, const Bytes& publicKey) {
    controller_->deny(deviceID, publicKey);
}
void HostControllerEngine::closeSession(const Uuid& id) {
    controller_->closeSession(id);
}
void HostControllerEngine::resetPairing() {
    controller_->resetPairing();
}
void HostControllerEngine::restartPairing() {
    controller_->restartPairing();
}
void HostControllerEngine::cancelConnectionAttempt() {
    controller_->cancelConnectionAttempt();
}
void HostControllerEngine::sendTestNotification() {
    // Without a hook, the test notification is silently skipped.
    if (hooks_.sendTestNotification)
        hooks_.sendTestNotification();
}
void HostControllerEngine::openURL(const QUrl& url) {
    // An empty openURL hook falls back to the desktop's default handler.
    if (hooks_.openURL)
        hooks_.openURL(url);
    else
        QDesktopServices::openUrl(url);
}
void HostControllerEngine::quit() {
    // An empty quit hook falls back to QCoreApplication::quit.
    if (hooks_.quit)
        hooks_.quit();
    else
        QCoreApplication::quit();
}

void HostControllerEngine::removeRemoteHost(const Uuid& id) {
    controller_->removeRemoteHost(id);
}
Uuid HostControllerEngine::createTerminal(const Uuid& id, std::optional<Uuid> remoteHostID) {
    return controller_->createTerminal(id, remoteHostID);
}
Uuid HostControllerEngine::createAgent(AgentKind kind, const Uuid& id,
                                       std::optional<std::string> workingDirectory,
                                       std::optional<Uuid> remoteHostID) {
    // A given directory string becomes a filesystem path; an absent one stays absent in the call
    // to the controller.
    std::optional<std::filesystem::path> folder;
    if (workingDirectory)
        folder = std::filesystem::path(*workingDirectory);
    return controller_->createAgent(kind, id, std::move(folder), remoteHostID);
}
void HostControllerEngine::setRelay(const RelayConfiguration& relay) {
    controller_->setRelay(relay);
}
void HostControllerEngine::setLaunchAtLogin(bool enabled) {
    // Without a hook nothing can change, so this throws the same reason as a failed write or
    // removal.
    if (!hooks_.setLaunchAtLogin)
        throw std::runtime_error(enabled ? autostartNotWritten : autostartNotRemoved);
    // Any exception from the hook passes through unchanged as the failure's own reason.
    hooks_.setLaunchAtLogin(enabled);
    // Reads back through the launchAtLogin hook: if enabling returns cleanly but the hook still
    // reports false, "could not be written" is thrown. With no launchAtLogin hook the read is
    // always false, so enabling always throws and disabling passes.
    if (launchAtLogin() != enabled)
        throw std::runtime_error(enabled ? autostartNotWritten : autostartNotRemoved);
}

} // namespace quorlin
